// The error catalogue's tables.
#include "console/catalogue.h"

#include <algorithm>
#include <cstdio>

namespace gravelock::console {
namespace {

// Turns numeric error codes and context numbers into the words an error box shows. Two constant
// tables hold the data: one maps codes to texts and is searched by halving, the other maps
// contexts to titles and is scanned from the front. ErrorText and ErrorTitle each answer a miss
// with a fixed phrase, so a caller gets some text for any number. FormatErrorLine builds on
// ErrorText, putting the code before the text and capping the length. The tables are fixed at
// compile time, so the functions share no mutable state and can be called in any order.
constexpr std::string_view kUnexpected = "Unexpected Problem";
// Returned by ErrorTitle, while a missing code gets kUnexpected. The different first word matters:
// FormatErrorLine drops the number from a text that starts with "Unknown", so if kUnexpected
// started that way, a code missing from the table would be shown without its number.
constexpr std::string_view kUnknownResult = "Unknown Result";

// Ascending by code, so lookups can search it.
constexpr CatalogueEntry kCatalogue[] = {
    {1, "Unable To Locate IBMLAN.INI"},
    {2, "File Not Found"},
    {3, "Unable To Open Pipe"},
    {4, "To Many Open Files"},
    {5, "Access Denied"},
    {6, "Invalid Handle"},
    {8, "Not Enough Memory"},
    {13, "Information Not Valid"},
    {15, "Ivalid Drive"},
    {24, "Invalid Length"},
    {32, "Share Violation"},
    {50, "The network request is not supported"},
    {51, "This remote computer is not listening"},
    {52, "A duplicate name exists on the network"},
    {53, "The network path cannot be located"},
    {54, "The network is busy"},
    {55, "This device does not exist on the network"},
    {56, "The network BIOS command limit has been reached"},
    {57, "A network adapter hardware error has occurred"},
    {58, "The network responded incorrectly"},
    {59, "An unexpected network error occurred"},
    {60, "The remote adapter is not compatible"},
    {61, "The printer queue is full"},
    {62, "Print Spool Space Is Not Available On The Server"},
    {63, "The requested print file has been cancelled."},
    {64, "The network name was deleted"},
    {65, "Network access is denied"},
    {66, "The network resource type is not correct"},
    {67, "The network name cannot be found"},
    {68, "Local NIC Name Limit Exceeded"},
    {69, "The network BIOS session limit was exceeded"},
    {70, "File sharing has been temporarily paused"},
    {71, "The network request was not accepted"},
    {72, "Print or disk redirection is temporarily paused"},
    {85, "Duplicate Redirection"},
    {87, "Invalid Parameter"},
    {88, "A network data fault occurred"},
    {110, "File Open Failed"},
    {161, "Invalid Path"},
    {230, "This is a nonexistent pipe or an invalid operation"},
    {231, "The specified pipe is busy"},
    {232, "There is no data to be read on a non-blocking read"},
    {233, "The server disconnected the pipe"},
    {234, "Additional data is available"},
    {240, "Unable To Terminate This Session"},
    {2102, "The workstation driver isn't installed"},
    {2103, "The server cannot be located"},
    {2104, "An Internal Network Error Occurred"},
    {2105, "A network resource shortage occurred"},
    {2106, "This operation is not supported on workstations"},
    {2107, "The device is not connected."},
    {2114, "The Server service isn't started"},
    {2115, "The queue is empty"},
    {2116, "The device or directory does not exist"},
    {2117, "The operation is invalid on a redirected resource"},
    {2118, "The name has already been shared"},
    {2119, "The server is currently out of the requested resource"},
    {2121, "Requested add of item exceeds maximum allowed"},
    {2122, "The Peer service supports only two simultaneous users"},
    {2123, "The API return buffer is too small"},
    {2127, "A remote API error occurred."},
    {2131, "An error occurred when opening or reading IBMLAN.INI"},
    {2134, "Internal error calling the workstation driver"},
    {2136, "A general network error occurred"},
    {2138, "The Requester service has not been started"},
    {2139, "The requested information is not available"},
    {2140, "An internal LAN Server error occurred"},
    {2141, "The server is not configured for transactions"},
    {2142, "API not supported on the remote server"},
    {2143, "The event name is invalid"},
    {2150, "The printer queue does not exist"},
    {2151, "The print job does not exist"},
    {2152, "The printer destination cannot be found"},
    {2153, "The printer destination already exists"},
    {2154, "The printer queue already exists"},
    {2155, "No more printer queues can be added"},
    {2156, "No more print jobs can be added."},
    {2157, "No more printer destinations can be added"},
    {2158, "Printer destination is idle"},
    {2159, "Invalid control function"},
    {2160, "The printer processor is not responding"},
    {2161, "The spooler is not running"},
    {2162, "Operation cannot be performed"},
    {2163, "Operation cannot be performed"},
    {2164, "Operation cannot be performed"},
    {2165, "A spooler memory allocation failure occurred"},
    {2166, "The device driver does not exist"},
    {2167, "The datatype is not supported by the processor"},
    {2168, "The print processor is not installed"},
    {2200, "Already logged on to the local-area network"},
    {2201, "The workstation isn't logged on to the local-area network"},
    {2202, "The username or groupname parameter is invalid."},
    {2203, "The password parameter is invalid"},
    {2204, "@W The logon processor did not add the message alias"},
    {2205, "The logon processor did not add the message alias"},
    {2206, "@W The logoff processor did not delete the message alias"},
    {2207, "The logoff processor did not delete the message alias"},
    {2209, "Network logons are paused"},
    {2210, "A centralized logon-server conflict occurred"},
    {2211, "The server is configured without a valid user path"},
    {2212, "Logon script error"},
    {2214, "The logon server was not specified"},
    {2215, "The logon server cannot be found."},
    {2216, "There is already a logon domain for this computer."},
    {2217, "The logon server could not validate the logon"},
    {2219, "The accounts file NET.ACC cannot be found"},
    {2220, "The groupname cannot be found"},
    {2221, "The username cannot be found"},
    {2222, "The resource name cannot be found"},
    {2223, "The group already exists"},
    {2224, "The user account already exists"},
    {2225, "The resource permission list already exists"},
    {2226, "The UAS database is replicant and will not allow updates"},
    {2227, "The user account system has not been started"},
    {2228, "There are too many names in the user account system"},
    {2229, "A disk I/O failure occurre"},
    {2230, "The limit of 64 entries per resource was exceeded"},
    {2231, "Deleting a user with a session is not allowed"},
    {2232, "The parent directory cannot be located"},
    {2233, "Unable to grow UAS session cache segment"},
    {2234, "This operation is not allowed on this special group"},
    {2235, "This user is not cached in UAS session cache"},
    {2236, "The user already belongs to this group"},
    {2237, "The user does not belong to this group"},
    {2238, "This user account is undefined"},
    {2239, "This user account has expired"},
    {2240, "The user is not allowed to log on from this workstation"},
    {2241, "The user is not allowed to log on at this time."},
    {2242, "The password of this user has expired"},
    {2243, "The password of this user cannot change"},
    {2244, "This password cannot be used now"},
    {2245, "The password is shorter than required"},
    {2246, "The password of this user is too recent to change."},
    {2247, "The UAS database file is corrupted"},
    {2248, "No updates are necessary"},
    {2249, "This replicant database is outdated"},
    {2250, "The connection cannot be found"},
    {2251, "This asg_type is invalid"},
    {2252, "This device is currently being shared"},
    {2301, "DASD Limits Not Initialized"},
    {2302, "DASD Limits Already Started"},
    {2303, "Not An HPFS386 Volume"},
    {2305, "Drive In Use Or Locked By Another Process"},
    {2306, "Directory Limit Not Found"},
    {2309, "DASD Limitations Not Operational"},
    {2310, "This shared resource does not exist"},
    {2311, "This device is not shared."},
    {2312, "A session does not exist with that computername."},
    {2314, "No open file with that ID number."},
    {2315, "Failure executing a remote admin command."},
    {2316, "Failure opening a remote temporary file."},
    {2317, "64K Truncation"},
    {2318, "Device cannot be shared"},
    {2319, "Server List Incorrect."},
    {2320, "Computer Not Active"},
    {2331, "Operation invalid"},
    {2332, "Device cannot be shared"},
    {2333, "Device was not open"},
    {2334, "Devicename list is invalid"},
    {2335, "The queue priority is invalid"},
    {2337, "No shared communication devices"},
    {2338, "Queue doesn't exist"},
    {2340, "This list of devices is invalid"},
    {2341, "The requested device is invalid"},
    {2342, "Device is already in use"},
    {2343, "Device is already in use"},
    {2351, "This computername is invalid"},
    {2354, "The string and prefix specified are too long"},
    {2356, "This path component is invalid"},
    {2357, "Cannot determine type of input"},
    {2362, "The buffer for types is not big enough"},
    {2400, "The LAN adapter number is invalid"},
    {2401, "There are open files on the connection"},
    {2402, "Active connections still exist"},
    {2403, "This netname or password is invalid"},
    {2404, "The device is being accessed by an active process"},
    {2405, "The drive letter is in use locally"},
    {2406, "Paused devices cannot be deleted"},
    {2450, "The user account system database not configured correctly"},
    {2451, "Operation Is Not Permitted, Service Is Running"},
    {2452, "This operation is not allowed on the last admin account"},
    {2453, "Unable to find domain controller"},
    {2454, "Unable to set logon information for this user"},
    {2455, "The NetLogon service has not been started"},
    {2456, "User account system database full"},
    {2458, "Password mismatch"},
    {2460, "Invalid Server ID"},
    {2461, "Invalid Session ID"},
    {2462, "Bad connection ID"},
    {2463, "Server Table Limit"},
    {2464, "Server Session Limit"},
    {2465, "Server Connection Limit"},
    {2466, "Server File Limit"},
    {2467, "No alternate servers registered on this server"},
    {2782, "Alias Already Exists"},
    {2783, "Invalid Alias"},
    {2786, "DCDB Error"},
    {2793, "Application Doesn't Exist"},
    {4097, "Change Denied"},
    {4098, "Change Impossible"},
    {4099, "Change Delayed"},
    {5000, "Please Configure Corvane"},
    {5001, "User Cancel"},
    {5002, "Original DCDB Not Initialized"},
    {5003, "Drive May Not exist"},
    {8000, "Reconfigure Graph"},
};

// Contexts are numbered apart from error codes, so one number can stand in both tables: 5 is
// "Access Denied" as a code and "Error Setting Forgive Time" as a context. Both are int32_t, so
// the compiler will not notice if the two are swapped.
struct TitleEntry {
  int32_t context;
  const char* title;
};

// Order carries no meaning here, because ErrorTitle compares the entries one after another. Gaps
// such as 12 to 80 are allowed and yield kUnknownResult. If a context were listed twice, the
// earlier entry would win.
constexpr TitleEntry kTitles[] = {
    {1, "Access Not Set"},
    {2, "Dialog Will Fail"},
    {3, "Error Setting ErrorLimit"},
    {4, "Error Setting Watch Time"},
    {5, "Error Setting Forgive Time"},
    {6, "Error Setting Reset Time"},
    {7, "Error Setting 'Clear On Valid Logon'"},
    {8, "Error Setting 'Send Alerts'"},
    {9, "Error Setting Log Mode"},
    {10, "Problem Clearing User Account"},
    {11, "Problem Clearing Source Block"},
    {81, "Unable To List Print Queues"},
    {130, "Error Opening Graph File"},
    {131, "File Not A Gravelock Graph Data File"},
    {132, "No Printer Queues Availables"},
};

}  // namespace

// Gives out a view of the table itself, not a copy. The array has static storage, so the span
// stays valid for the whole run, and a walk over it sees exactly the entries that ErrorText
// searches.
std::span<const CatalogueEntry> ErrorCatalogue() { return kCatalogue; }

// Binary search over kCatalogue, which works only while the codes ascend: an entry added out of
// place could make its own code or a neighbour's come back as kUnexpected. The returned view
// points at a string literal, so it stays valid after the call and nothing is allocated.
std::string_view ErrorText(int32_t code) {
  const auto* end = std::end(kCatalogue);
  // Finds the first entry whose code is not below the one asked for. The comparison takes an entry
  // and a bare number, so no dummy entry has to be built. Code 7, which is not listed, lands on
  // the entry for 8; code 9000 is above the last entry, 8000, and lands on end.
  const auto* it = std::lower_bound(std::begin(kCatalogue), end, code,
                                    [](const CatalogueEntry& e, int32_t c) { return e.code < c; });
  // The end test has to come first, since end must not be dereferenced. The second test catches
  // gaps: for 7 the search stopped at 8, so the codes differ. Zero and negative codes stop at the
  // first entry, 1, and fail the same way.
  if (it == end || it->code != code) return kUnexpected;
  return it->text;
}

// Walks kTitles until a context matches exactly, so unlike ErrorText it does not depend on sorted
// entries. Context 132 is found at the last entry, while 0 and 1000 run through the whole table
// and out of the loop.
std::string_view ErrorTitle(int32_t context) {
  for (const TitleEntry& entry : kTitles) {
    if (entry.context == context) return entry.title;
  }
  return kUnknownResult;
}

// The text comes from ErrorText, so a code that is not listed is still formatted with its number:
// -1 becomes "  -1: Unexpected Problem". The result owns its characters, unlike the views the
// lookups return.
std::string FormatErrorLine(int32_t code) {
  const std::string_view text = ErrorText(code);
  std::string line;
  // substr clips to what is there, so a text shorter than seven characters is compared as it is
  // and does not throw. Case counts, and only the start is looked at.
  if (text.substr(0, 7) == "Unknown") {
    line = std::string(text);
  } else {
    char buf[kMaxErrorLine + 1];
    // The precision given to %.*s bounds the read by the view's length, because a string_view does
    // not promise a terminator; it must be an int, hence the cast. The width 4 is a minimum: 5
    // gives "   5: Access Denied", and 12345 keeps its five digits. Output stops at 119 characters
    // plus the terminator, so a long text is cut instead of overrunning buf.
    std::snprintf(buf, sizeof buf, "%4d: %.*s", static_cast<int>(code),
                  static_cast<int>(text.size()), text.data());
    line = buf;
  }
  // Matters for the branch that copies the text alone, which has no limit of its own; a line from
  // buf already has at most kMaxErrorLine characters.
  if (line.size() > kMaxErrorLine) line.resize(kMaxErrorLine);
  return line;
}

}  // namespace gravelock::console
