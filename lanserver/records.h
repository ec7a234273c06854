// The fixed-layout records of the LAN Server calls other than the audit
// trail: user information (levels 2 and 11), workstation information
// (level 1), the controller's name, the administrative alert; and the
// server-name rule. Shared by every backend so their answers are the same
// byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

// Bytes of user information at this level; 0 for a level not offered.
uint32_t UserInfoSize(uint16_t level);

// Fills user information. *totalAvailable (when given) is the size of the
// level. Returns 0; ERROR_INVALID_LEVEL for other levels; 2123 when buf is
// null or bufSize below the size (nothing written); 87 when name is longer
// than kMaxUserName. Bytes past the named fields are zero.
[[nodiscard]] uint32_t EncodeUserInfo(uint16_t level, std::string_view name, uint16_t priv,
                                      uint16_t flags, uint8_t* buf, uint32_t bufSize,
                                      uint32_t* totalAvailable);

// Field readers for a buffer of at least UserInfoSize(level) bytes.
std::string_view UserInfoName(const uint8_t* buf);  // level 2 and 11
uint16_t UserInfoPriv(const uint8_t* buf, uint16_t level);
uint16_t UserInfoFlags(const uint8_t* buf);  // level 2

// Fills workstation information level 1. Returns 0; ERROR_INVALID_LEVEL
// for another level; 2123 with *totalAvailable = kWkstaInfo1Size when buf
// is null or too small; 2140 when a name does not fit its field
// (computer 15, user 32, domain 15 characters).
[[nodiscard]] uint32_t EncodeWkstaInfo(uint16_t level, std::string_view computer,
                                       std::string_view user, std::string_view domain, uint8_t* buf,
                                       uint32_t bufSize, uint32_t* totalAvailable);
std::string_view WkstaComputer(const uint8_t* buf);
std::string_view WkstaUser(const uint8_t* buf);
std::string_view WkstaDomain(const uint8_t* buf);

// Writes "\\NAME" and a NUL (name given with or without its leading \\).
// Returns 0; 2123 when buf is null or bufSize is below the name's length
// plus 3; 2453 when the name is empty or longer than 15 characters.
[[nodiscard]] uint32_t EncodeDCName(std::string_view name, uint8_t* buf, uint32_t bufSize);

// Name without a leading "\\".
std::string_view StripUnc(std::string_view name);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Whether a call for this server is answered locally: null or empty, this
// computer's name, or the controller's name, each with or without a
// leading "\\" and ignoring case. Other servers get 53.
bool IsServedHere(const char* server, std::string_view computer, std::string_view controller);

// The 542-byte administrative alert record.
constexpr uint32_t kAlertTime = 0;   // u32
constexpr uint32_t kAlertEvent = 4;  // 17 bytes, NUL-padded
constexpr uint32_t kAlertEventSize = 17;
constexpr uint32_t kAlertService = 22;  // 16 bytes, NUL-padded
constexpr uint32_t kAlertServiceSize = 16;
constexpr uint32_t kAlertMessageNumber = 38;  // u16
constexpr uint32_t kAlertStringCount = 40;    // u16
constexpr uint32_t kAlertStrings = 42;        // NUL-terminated strings, one after another

struct AlertFields {
  uint32_t time = 0;
  std::string event;
  std::string service;
  uint16_t messageNumber = 0;
  std::vector<std::string> strings;
};

// Fills a record (out holds kAlertSize bytes). Fields that do not fit are
// cut; strings that do not fit are left out, and the count says how many
// were written.
void EncodeAlert(const AlertFields& fields, uint8_t* out);

// Reads a record of size bytes (bytes past size read as 0). Never reads
// outside the record: at most the stated number of strings, a string
// without a terminator ends at the record's end, and reading stops there.
void DecodeAlert(const uint8_t* record, uint32_t size, AlertFields* out);

}  // namespace gravelock::lanserver
