// The shared steps of the administrator authority check.
#include "lanserver/authority.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/coding.h"
#include "platform/errors.h"

namespace gravelock::lanserver {
namespace {

constexpr uint32_t kNotEnoughMemory = platform::ERROR_NOT_ENOUGH_MEMORY;
constexpr uint32_t kNotAdministrator = 1;
constexpr uint32_t kWorkstationSlack = 45;
constexpr uint32_t kDCNameBufferSize = 18;

// Bit value of the privilege word that marks an administrator.
constexpr uint16_t kAdministratorBit = 2;

using Buffer = std::unique_ptr<uint8_t[]>;

// A zero-filled buffer of size bytes, or null when none can be had.
Buffer Allocate(size_t size) { return Buffer(new (std::nothrow) uint8_t[size == 0 ? 1 : size]()); }

// The NUL-terminated text at offset within the first valid bytes of buf,
// never reading past either the field's width or the valid bytes.
std::string Field(const uint8_t* buf, size_t valid, size_t offset, size_t width) {
  if (offset >= valid) return std::string();
  size_t limit = std::min(width, valid - offset);
  return std::string(platform::FieldText(buf + offset, limit));
}

}  // namespace

uint32_t ReadWorkstationNames(LanServer& lan, WorkstationNames* names) {
  uint32_t needed = 0;
  uint32_t rc = lan.NetWkstaGetInfo(nullptr, 1, nullptr, 0, &needed);
  if (rc != NERR_Success && rc != NERR_BufTooSmall) return rc;

  const size_t size = static_cast<size_t>(needed) + kWorkstationSlack;
  if (size > UINT32_MAX) return kNotEnoughMemory;
  Buffer buffer = Allocate(size);
  if (!buffer) return kNotEnoughMemory;
  uint32_t filled = 0;
  rc = lan.NetWkstaGetInfo(nullptr, 1, buffer.get(), static_cast<uint32_t>(size), &filled);
  if (rc != NERR_Success) return rc;
  // The names lie in the fixed part of the record; a buffer that cannot
  // hold it was answered by something that is not a level-1 record.
  if (size < kWkstaInfo1Size) return NERR_BufTooSmall;

  names->computerName = Field(buffer.get(), size, kWkstaInfo1Computer,
                              kWkstaInfo1User - kWkstaInfo1Computer);
  names->userName = Field(buffer.get(), size, kWkstaInfo1User,
                          kWkstaInfo1Domain - kWkstaInfo1User);
  names->logonDomain = Field(buffer.get(), size, kWkstaInfo1Domain,
                             kWkstaInfo1Size - kWkstaInfo1Domain);
  return NERR_Success;
}

uint32_t LookUpDomainController(LanServer& lan, const std::string& domain,
                                std::string* dcName) {
  uint8_t buffer[kDCNameBufferSize] = {};
  uint32_t rc = lan.NetGetDCName(nullptr, domain.c_str(), buffer, sizeof buffer);
  if (rc != NERR_Success) return rc;
  dcName->assign(platform::FieldText(buffer, sizeof buffer));
  return NERR_Success;
}

uint32_t CheckUserIsAdministrator(LanServer& lan, const std::string& dcName,
                                  const std::string& userName, uint16_t level) {
  const uint32_t privOffset = level == 11 ? kUserInfo11Priv : kUserInfo2Priv;
  uint32_t needed = 0;
  uint32_t rc = lan.NetUserGetInfo(dcName.c_str(), userName.c_str(), level, nullptr, 0, &needed);
  // Only "buffer too small" says that a record is there to be read; even
  // a success without a buffer is an empty answer.
  if (rc != NERR_BufTooSmall)
    return rc == NERR_Success ? kNotAdministrator : rc;

  Buffer buffer = Allocate(needed);
  if (!buffer) return kNotEnoughMemory;
  uint32_t filled = 0;
  rc = lan.NetUserGetInfo(dcName.c_str(), userName.c_str(), level, buffer.get(), needed, &filled);
  if (rc != NERR_Success) return rc;
  // A record too short to hold the privilege word proves nothing.
  if (needed < privOffset + 2) return kNotAdministrator;
  const uint16_t priv = platform::GetU16(buffer.get() + privOffset);
  return (priv & kAdministratorBit) != 0 ? NERR_Success : kNotAdministrator;
}

}  // namespace gravelock::lanserver
