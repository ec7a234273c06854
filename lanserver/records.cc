// Encoding and decoding of the fixed-layout LAN Server records.
#include "lanserver/records.h"

#include <algorithm>
#include <cstring>

#include "platform/ascii.h"
#include "platform/coding.h"

namespace gravelock::lanserver {
namespace {

// Turns LAN Server answers into fixed-layout byte records and reads them back, keeping nothing
// between calls. The user and workstation encoders check everything first, then zero the record
// and place the fields, so a refused call leaves the buffer untouched. The alert pair returns no
// code: encoding cuts or drops what does not fit, and decoding pads what is absent. The text
// readers return views into the caller's buffer, which must outlive them.
constexpr uint32_t kNameField = kMaxUserName + 1;
constexpr uint32_t kWkstaUserMax = 32;

using platform::FieldText;
using platform::GetU16;
using platform::GetU32;
using platform::PutU16;
using platform::PutU32;

// Writes a text that the caller has checked fits, with its NUL.
void PutText(uint8_t* field, std::string_view text) {
  // The width passed is just the text and its NUL, so the rest of the field keeps whatever the
  // caller's memset put there.
  platform::PutFieldText(field, text.size() + 1, text);
}

}  // namespace

uint32_t UserInfoSize(uint16_t level) {
  if (level == 2) return kUserInfo2Size;
  if (level == 11) return kUserInfo11Size;
  return 0;
}

uint32_t EncodeUserInfo(uint16_t level, std::string_view name, uint16_t priv, uint16_t flags,
                        uint8_t* buf, uint32_t bufSize, uint32_t* totalAvailable) {
  uint32_t size = UserInfoSize(level);
  // Tested before totalAvailable is written, so an unknown level leaves the caller's value as it
  // was.
  if (size == 0) return ERROR_INVALID_LEVEL;
  if (totalAvailable != nullptr) *totalAvailable = size;
  if (name.size() > kMaxUserName) return NERR_InvalidParameter;
  if (buf == nullptr || bufSize < size) return NERR_BufTooSmall;
  std::memset(buf, 0, size);
  // The size lookup let only 2 and 11 through, so the else branch is level 11, which has no flags
  // field and drops that argument.
  if (level == 2) {
    PutText(buf + kUserInfo2Name, name);
    PutU16(buf + kUserInfo2Priv, priv);
    PutU16(buf + kUserInfo2Flags, flags);
  } else {
    PutText(buf + kUserInfo11Name, name);
    PutU16(buf + kUserInfo11Priv, priv);
  }
  return NERR_Success;
}

// Reads at offset 0 for both levels, which holds only while the name comes first in each record.
std::string_view UserInfoName(const uint8_t* buf) { return FieldText(buf, kNameField); }

uint16_t UserInfoPriv(const uint8_t* buf, uint16_t level) {
  return GetU16(buf + (level == 11 ? kUserInfo11Priv : kUserInfo2Priv));
}

uint16_t UserInfoFlags(const uint8_t* buf) { return GetU16(buf + kUserInfo2Flags); }

uint32_t EncodeWkstaInfo(uint16_t level, std::string_view computer, std::string_view user,
                         std::string_view domain, uint8_t* buf, uint32_t bufSize,
                         uint32_t* totalAvailable) {
  if (level != 1) return ERROR_INVALID_LEVEL;
  if (totalAvailable != nullptr) *totalAvailable = kWkstaInfo1Size;
  // Comes before the name checks, so a size query succeeds even when a name would not fit;
  // EncodeUserInfo checks the name first.
  if (buf == nullptr || bufSize < kWkstaInfo1Size) return NERR_BufTooSmall;
  // PutText has no limit of its own, so a longer name would run into the next field. The user
  // field starts at 16 and takes 32 characters plus a NUL, ending right where the domain starts at
  // 49.
  if (computer.size() > kMaxComputerName || user.size() > kWkstaUserMax ||
      domain.size() > kMaxDomainName) {
    return NERR_InternalError;
  }
  std::memset(buf, 0, kWkstaInfo1Size);
  PutText(buf + kWkstaInfo1Computer, computer);
  PutText(buf + kWkstaInfo1User, user);
  PutText(buf + kWkstaInfo1Domain, domain);
  return NERR_Success;
}

std::string_view WkstaComputer(const uint8_t* buf) {
  return FieldText(buf + kWkstaInfo1Computer, kMaxComputerName + 1);
}
std::string_view WkstaUser(const uint8_t* buf) {
  return FieldText(buf + kWkstaInfo1User, kWkstaUserMax + 1);
}
std::string_view WkstaDomain(const uint8_t* buf) {
  return FieldText(buf + kWkstaInfo1Domain, kMaxDomainName + 1);
}

uint32_t EncodeDCName(std::string_view name, uint8_t* buf, uint32_t bufSize) {
  name = StripUnc(name);
  // Judged after stripping, so a bare "\\" counts as empty, and before the buffer, so a missing
  // controller is reported even to a null buffer.
  if (name.empty() || name.size() > kMaxComputerName) return NERR_DCNotFound;
  if (buf == nullptr || bufSize < name.size() + 3) return NERR_BufTooSmall;
  buf[0] = '\\';
  buf[1] = '\\';
  PutText(buf + 2, name);
  return NERR_Success;
}

std::string_view StripUnc(std::string_view name) {
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') name.remove_prefix(2);
  return name;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return platform::EqualsIgnoringAsciiCase(a, b);
}

bool IsServedHere(const char* server, std::string_view computer, std::string_view controller) {
  if (server == nullptr || server[0] == 0) return true;
  std::string_view name = StripUnc(server);
  // A bare "\\" names no server; without this test it would match an empty computer name.
  if (name.empty()) return false;
  return EqualsIgnoreCase(name, StripUnc(computer)) ||
         (!StripUnc(controller).empty() && EqualsIgnoreCase(name, StripUnc(controller)));
}

void EncodeAlert(const AlertFields& fields, uint8_t* out) {
  std::memset(out, 0, kAlertSize);
  PutU32(out + kAlertTime, fields.time);
  platform::PutFieldText(out + kAlertEvent, kAlertEventSize, fields.event);
  platform::PutFieldText(out + kAlertService, kAlertServiceSize, fields.service);
  PutU16(out + kAlertMessageNumber, fields.messageNumber);
  uint32_t pos = kAlertStrings;
  uint16_t count = 0;
  for (const std::string& s : fields.strings) {
    // The NUL is counted too: from offset 42 in 542 bytes, a first string of 499 characters just
    // fits and one of 500 does not. Stopping here, not skipping, keeps the written strings an
    // unbroken run from the front.
    if (pos + s.size() + 1 > kAlertSize) break;
    std::memcpy(out + pos, s.data(), s.size());
    pos += static_cast<uint32_t>(s.size()) + 1;
    ++count;
  }
  PutU16(out + kAlertStringCount, count);
}

void DecodeAlert(const uint8_t* record, uint32_t size, AlertFields* out) {
  uint8_t full[kAlertSize] = {};
  // Copying into a zeroed full-size buffer keeps the reads below in bounds for any size. The null
  // test matters because memcpy must not be given a null pointer, even for 0 bytes.
  if (record != nullptr && size > 0) std::memcpy(full, record, std::min(size, kAlertSize));
  out->time = GetU32(full + kAlertTime);
  out->event = std::string(FieldText(full + kAlertEvent, kAlertEventSize));
  out->service = std::string(FieldText(full + kAlertService, kAlertServiceSize));
  out->messageNumber = GetU16(full + kAlertMessageNumber);
  uint16_t count = GetU16(full + kAlertStringCount);
  out->strings.clear();
  uint32_t pos = kAlertStrings;
  // Both limits are needed, since the count comes from the record. An unterminated first string is
  // 500 long, moves pos to 543 and ends the loop whatever the count says.
  for (uint16_t i = 0; i < count && pos < kAlertSize; ++i) {
    std::string_view s = FieldText(full + pos, kAlertSize - pos);
    out->strings.emplace_back(s);
    pos += static_cast<uint32_t>(s.size()) + 1;
  }
}

}  // namespace gravelock::lanserver
