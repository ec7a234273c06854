// Writing and checking single audit entries.
#include "lanserver/audit_entry.h"

#include <cstring>

#include "lanserver/lanserver.h"
#include "platform/coding.h"

namespace gravelock::lanserver {
namespace {

// Length of a name, or kTooLong when it exceeds max.
constexpr size_t kTooLong = static_cast<size_t>(-1);

// Scans at most max + 1 bytes, which is enough to tell a name that just fits from one that is too
// long. Null and "" both give 0, so callers test the pointer itself to tell absent from empty.
size_t BoundedLength(const char* name, size_t max) {
  if (name == nullptr) return 0;
  size_t n = strnlen(name, max + 1);
  return n > max ? kTooLong : n;
}

// Finds a NUL-terminated name at data + offset that ends before limit.
bool NameAt(const uint8_t* entry, size_t dataStart, uint16_t offset, size_t limit,
            std::string_view* name) {
  size_t start = dataStart + offset;
  // Keeps limit - start below from wrapping around, which would let memchr run far past the entry.
  if (start >= limit) return false;
  const void* nul = std::memchr(entry + start, 0, limit - start);
  if (nul == nullptr) return false;
  size_t n = static_cast<const uint8_t*>(nul) - (entry + start);
  *name = std::string_view(reinterpret_cast<const char*>(entry + start), n);
  return true;
}

// Reads the name block of an entry whose bytes before the trailing length
// are entry[0, body). Returns false when it is not sound.
bool ReadNames(const uint8_t* entry, size_t dataStart, size_t body, AuditEntryView* out) {
  // Both offsets must lie before the trailing length, or the two reads below could take bytes that
  // are not name offsets.
  if (dataStart + kAuditNameBlockSize > body) return false;
  uint16_t computerOffset = platform::GetU16(entry + dataStart + kAuditComputerOffset);
  uint16_t userOffset = platform::GetU16(entry + dataStart + kAuditUserOffset);
  std::string_view computer, user;
  if (computerOffset != 0 && !NameAt(entry, dataStart, computerOffset, body, &computer)) {
    return false;
  }
  if (userOffset != 0 && !NameAt(entry, dataStart, userOffset, body, &user)) return false;
  // Names that start past a third offset: the block has the address's.
  uint16_t first = computerOffset;
  // Takes the lower offset that is not 0. With only a user at 6, first is 6 and an address offset
  // is read; in a plain block first is 4 and the third word is already name text. With both names
  // absent it stays 0 and no address is looked for.
  if (first == 0 || (userOffset != 0 && userOffset < first)) first = userOffset;
  std::string_view address;
  uint16_t addressOffset = 0;
  if (first >= kAuditAddressBlockSize) {
    addressOffset = platform::GetU16(entry + dataStart + kAuditAddressOffset);
    // An offset of 1 to 5 would point into the offsets themselves. 0 is accepted and means that
    // the entry has no address.
    if (addressOffset != 0 && (addressOffset < kAuditAddressBlockSize ||
                               !NameAt(entry, dataStart, addressOffset, body, &address) ||
                               address.size() > kMaxAuditAddress)) {
      return false;
    }
  }
  // Filled only once every check has passed, so after a false return the caller's view still has
  // its name fields at their defaults.
  out->hasComputer = computerOffset != 0;
  out->hasUser = userOffset != 0;
  out->computer = computer;
  out->user = user;
  out->hasAddress = addressOffset != 0 && !address.empty();
  out->address = address;
  return true;
}

// The address an entry is to carry: null for none (absent or empty).
const char* CarriedAddress(const char* address) {
  return address != nullptr && address[0] != '\0' ? address : nullptr;
}

}  // namespace

// For "WS1" and "bob" without an address: 12 + 4 + 4 + 4 = 24, already even, plus 2 for the
// trailing length gives 26.
uint32_t AuditEntrySize(const char* computer, const char* user, const char* address) {
  address = CarriedAddress(address);
  size_t c = BoundedLength(computer, kMaxComputerName);
  size_t u = BoundedLength(user, kMaxUserName);
  size_t a = BoundedLength(address, kMaxAuditAddress);
  // Must come before the sums: kTooLong is the largest size_t, and adding 1 for the terminator
  // would turn it into 0.
  if (c == kTooLong || u == kTooLong || a == kTooLong) return 0;
  // A reader finds the address's offset by where the names start.
  if (address != nullptr && computer == nullptr && user == nullptr) return 0;
  size_t size =
      kAuditHeaderSize + (address != nullptr ? kAuditAddressBlockSize : kAuditNameBlockSize);
  // Tests the pointer, not the length: an empty name is still present and takes one byte for its
  // NUL.
  if (computer != nullptr) size += c + 1;
  if (user != nullptr) size += u + 1;
  if (address != nullptr) size += a + 1;
  size += size & 1;  // keep the trailing length (and the next entry) even
  return static_cast<uint32_t>(size + 2);
}

uint32_t EncodeAuditEntry(uint32_t time, uint16_t type, const char* computer, const char* user,
                          uint8_t* out, size_t outSize, size_t* written, const char* address) {
  if (written == nullptr) return NERR_InvalidParameter;
  *written = 0;
  // AuditEntrySize drops an empty address only in its own copy. Without the same step here, ""
  // would choose the 6-byte block below while size was counted for the 4-byte one.
  address = CarriedAddress(address);
  uint32_t size = AuditEntrySize(computer, user, address);
  if (size == 0) return NERR_InvalidParameter;
  if (out == nullptr || outSize < size) {
    *written = size;
    return NERR_BufTooSmall;
  }
  // Supplies what the code below leaves unwritten: the reserved bytes, the 0 offset of an absent
  // name, each terminator and the pad byte.
  std::memset(out, 0, size);
  platform::PutU16(out + kAuditLength, static_cast<uint16_t>(size));
  platform::PutU32(out + kAuditTime, time);
  platform::PutU16(out + kAuditType, type);
  platform::PutU16(out + kAuditDataOffset, static_cast<uint16_t>(kAuditHeaderSize));
  uint8_t* data = out + kAuditHeaderSize;
  // Counted from the start of the data, as the stored offsets are. The first name goes right
  // behind the offsets, at 4 or at 6, and that is how ReadNames knows whether there is an address.
  size_t pos = address != nullptr ? kAuditAddressBlockSize : kAuditNameBlockSize;
  if (computer != nullptr) {
    size_t n = std::strlen(computer);
    platform::PutU16(data + kAuditComputerOffset, static_cast<uint16_t>(pos));
    std::memcpy(data + pos, computer, n);
    pos += n + 1;
  }
  if (user != nullptr) {
    size_t n = std::strlen(user);
    platform::PutU16(data + kAuditUserOffset, static_cast<uint16_t>(pos));
    std::memcpy(data + pos, user, n);
    pos += n + 1;
  }
  if (address != nullptr) {
    size_t n = std::strlen(address);
    platform::PutU16(data + kAuditAddressOffset, static_cast<uint16_t>(pos));
    std::memcpy(data + pos, address, n);
    pos += n + 1;
  }
  platform::PutU16(out + size - 2, static_cast<uint16_t>(size));
  *written = size;
  return NERR_Success;
}

uint32_t ParseAuditEntry(const uint8_t* buf, size_t size, AuditEntryView* out) {
  // The smallest entry is a bare header and its trailing length, so every header field can be read
  // after this test.
  if (buf == nullptr || out == nullptr || size < kAuditHeaderSize + 2) {
    return NERR_InvalidParameter;
  }
  uint16_t length = platform::GetU16(buf + kAuditLength);
  if (length < kAuditHeaderSize + 2 || (length & 1) != 0 || length > size) {
    return NERR_InvalidParameter;
  }
  // Safe to read only now that length is known to be at least a header plus 2 and no more than
  // size.
  if (platform::GetU16(buf + length - 2) != length) return NERR_InvalidParameter;
  uint16_t dataOffset = platform::GetU16(buf + kAuditDataOffset);
  size_t body = length - 2u;
  // A data offset equal to body is allowed: such an entry simply has no data, and ReadNames then
  // finds no name block.
  if (dataOffset < kAuditHeaderSize || dataOffset > body) return NERR_InvalidParameter;
  AuditEntryView view;
  view.length = length;
  view.time = platform::GetU32(buf + kAuditTime);
  view.type = platform::GetU16(buf + kAuditType);
  view.dataOffset = dataOffset;
  bool names = ReadNames(buf, dataOffset, body, &view);
  // For other types the data may be something else entirely, so an unsound name block is no error
  // and the view reports no names.
  if (!names && (view.type == AE_BADPW || view.type == AE_LOGON)) return NERR_InvalidParameter;
  *out = view;
  return NERR_Success;
}

}  // namespace gravelock::lanserver
