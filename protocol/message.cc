// Encoding and decoding of the management message and its blocks. Every
// multi-byte field is written byte by byte in little-endian order, so the
// wire layout never depends on the host's struct layout or byte order.
#include "protocol/message.h"

#include <algorithm>
#include <cstring>

#include "platform/coding.h"

namespace gravelock::protocol {
namespace {

using platform::CopyText;
using platform::FieldText;
using platform::GetU32;
using platform::PadFieldText;
using platform::PutFieldText;
using platform::PutU32;

// Offsets into the wire frame: two 32-bit words, then the data area. With a 520-byte message that
// leaves 512 bytes of data.
constexpr size_t kCodeOffset = 0;
constexpr size_t kValueOffset = 4;
constexpr size_t kDataOffset = 8;

// Watch record layout inside data.
constexpr size_t kRecordUserName = 0;
constexpr size_t kRecordUserNameSize = 24;
// Each offset is the one before plus that field's width: the name takes bytes 0 to 23, three
// 32-bit words start at 24, 28 and 32, and the computer name takes 36 to 51. Moving one field
// means moving all that follow, on both ends of the pipe.
constexpr size_t kRecordFailureCount = 24;
constexpr size_t kRecordLastFailure = 28;
constexpr size_t kRecordDisabledTime = 32;
constexpr size_t kRecordComputerName = 36;
constexpr size_t kRecordComputerNameSize = 16;

// These checks tie the offsets here to the sizes the header declares, so a change to one side
// alone stops the build instead of shifting fields on the wire.
static_assert(kDataOffset + kDataSize == kMessageSize, "message is code, value, data");
static_assert(kStatisticsBlockSize == 11 * 4, "eleven 32-bit words");
static_assert(kRecordComputerName + kRecordComputerNameSize == kWatchRecordSize,
              "watch record is 52 bytes");
// The encoder reads these arrays using the wire width as the bound. Equal sizes keep that read
// inside the array even when a name fills it without a NUL.
static_assert(sizeof(WatchRecord::userName) == kRecordUserNameSize);
static_assert(sizeof(WatchRecord::computerName) == kRecordComputerNameSize);
static_assert(kSettingsLocationOffset == 40 + 12, "ten words, then 12 zero bytes");
static_assert(kSettingsLocationOffset + kMaxLogLocation + 1 <= kDataSize,
              "the longest log location fits with its NUL");
static_assert(sizeof(SettingsBlock::logLocation) == kMaxLogLocation + 1);
static_assert(kStartTimeTextSize <= kDataSize);
static_assert(kWatchRecordSize <= kDataSize);

}  // namespace

// Overwrites the whole frame (4 + 4 + 512 bytes), so the caller may pass a WireMessage it has not
// initialised, as SendManagementMessage does.
void Encode(const ManagementMessage& message, WireMessage* wire) {
  PutU32(wire->data() + kCodeOffset, message.code);
  PutU32(wire->data() + kValueOffset, message.value);
  std::memcpy(wire->data() + kDataOffset, message.data.data(), kDataSize);
}

void Decode(const uint8_t* bytes, size_t size, ManagementMessage* message) {
  // The frame starts zeroed and the copy is capped at its size, so a short message decodes with
  // its missing bytes as 0 and an overlong one is cut. With size 6, code is complete, value gets
  // only its two low bytes and data is all zero; size 0 gives an all-zero message.
  WireMessage wire{};
  std::memcpy(wire.data(), bytes, std::min(size, kMessageSize));
  message->code = GetU32(wire.data() + kCodeOffset);
  message->value = GetU32(wire.data() + kValueOffset);
  std::memcpy(message->data.data(), wire.data() + kDataOffset, kDataSize);
}

// Fills only the data area; code and value stay as the caller set them, as with the other block
// encoders. The order of this list is the wire order: word i lands at byte 4 * i, so
// passwordFailures, at index 7, is at 28. DecodeStatistics must list the fields in the same order.
void EncodeStatistics(const StatisticsBlock& block, ManagementMessage* message) {
  const uint32_t words[] = {block.startTime,      block.recordsInUse,     block.accountsTracked,
                            block.clearedByReset, block.forgiveTimeouts,  block.clearedByLogon,
                            block.validLogons,    block.passwordFailures, block.clearedExternally,
                            block.totalDisabled,  block.currentlyDisabled};
  static_assert(sizeof(words) == kStatisticsBlockSize);
  // The eleven words cover only the first 44 bytes; clearing first keeps leftovers of an earlier
  // use of the message out of the rest.
  message->data.fill(0);
  for (size_t i = 0; i < std::size(words); ++i) PutU32(message->data.data() + 4 * i, words[i]);
}

void DecodeStatistics(const ManagementMessage& message, StatisticsBlock* block) {
  // Pointers in the encoder's order, so one loop can store each word in its field. A new field has
  // to go at the same index in both lists.
  uint32_t* fields[] = {&block->startTime,      &block->recordsInUse,     &block->accountsTracked,
                        &block->clearedByReset, &block->forgiveTimeouts,  &block->clearedByLogon,
                        &block->validLogons,    &block->passwordFailures, &block->clearedExternally,
                        &block->totalDisabled,  &block->currentlyDisabled};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetU32(message.data.data() + 4 * i);
}

void EncodeSettings(const SettingsBlock& block, ManagementMessage* message) {
  const uint32_t words[] = {block.startTime,      block.versionWord, block.failureLimit,
                            block.watchPeriod,    block.forgiveTime, block.resetMinutes,
                            block.logValidLogons, block.datedLogs,   block.noClearOnLogon,
                            block.noAlerts};
  // Besides clearing the tail, this supplies the zero gap: the ten words end at byte 40 and the
  // log location starts at 52, so bytes 40 to 51 are written by nothing else.
  message->data.fill(0);
  for (size_t i = 0; i < std::size(words); ++i) PutU32(message->data.data() + 4 * i, words[i]);
  PutFieldText(message->data.data() + kSettingsLocationOffset, kDataSize - kSettingsLocationOffset,
               FieldText(block.logLocation, sizeof(block.logLocation)));
}

void DecodeSettings(const ManagementMessage& message, SettingsBlock* block) {
  uint32_t* fields[] = {&block->startTime,      &block->versionWord, &block->failureLimit,
                        &block->watchPeriod,    &block->forgiveTime, &block->resetMinutes,
                        &block->logValidLogons, &block->datedLogs,   &block->noClearOnLogon,
                        &block->noAlerts};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetU32(message.data.data() + 4 * i);
  // Two separate bounds apply: the search for the text's end stops at the end of data, and the
  // copy is given the size of the destination array. The received bytes need not contain a NUL.
  CopyText(block->logLocation, sizeof(block->logLocation),
           FieldText(message.data.data() + kSettingsLocationOffset,
                     kDataSize - kSettingsLocationOffset));
}

void EncodeWatchRecord(const WatchRecord& record, ManagementMessage* message) {
  uint8_t* d = message->data.data();
  message->data.fill(0);
  // Names go out up to their NUL and zero-padded, so bytes a slot kept
  // from an earlier name never leave the service.
  PadFieldText(d + kRecordUserName, kRecordUserNameSize,
               FieldText(record.userName, kRecordUserNameSize));
  PutU32(d + kRecordFailureCount, record.failureCount);
  PutU32(d + kRecordLastFailure, record.lastFailure);
  PutU32(d + kRecordDisabledTime, record.disabledTime);
  PadFieldText(d + kRecordComputerName, kRecordComputerNameSize,
               FieldText(record.computerName, kRecordComputerNameSize));
  // At most one byte less than the field is taken, so the field's last byte stays 0. The two names
  // above may fill their fields completely and then have no NUL on the wire.
  PadFieldText(d + kRecordSourceAddress, kRecordSourceAddressSize,
               FieldText(record.sourceAddress, kRecordSourceAddressSize - 1));
}

// The names are read by field width, not up to a NUL, because a full-width name arrives without
// one.
void DecodeWatchRecord(const ManagementMessage& message, WatchRecord* record) {
  const uint8_t* d = message.data.data();
  CopyText(record->userName, sizeof(record->userName),
           FieldText(d + kRecordUserName, kRecordUserNameSize));
  record->failureCount = GetU32(d + kRecordFailureCount);
  record->lastFailure = GetU32(d + kRecordLastFailure);
  record->disabledTime = GetU32(d + kRecordDisabledTime);
  CopyText(record->computerName, sizeof(record->computerName),
           FieldText(d + kRecordComputerName, kRecordComputerNameSize));
  CopyText(record->sourceAddress, sizeof(record->sourceAddress),
           FieldText(d + kRecordSourceAddress, kRecordSourceAddressSize));
}

namespace {
// Three 32-bit words follow the group name directly, each offset built on the previous one. The
// assert checks that the last word ends exactly at the record size.
constexpr size_t kBlockSince = kBlockRecordGroupSize;
constexpr size_t kBlockUntil = kBlockSince + 4;
constexpr size_t kBlockAccounts = kBlockUntil + 4;
static_assert(kBlockAccounts + 4 == kBlockRecordSize);
}  // namespace

void EncodeBlockRecord(const BlockRecord& record, ManagementMessage* message) {
  uint8_t* d = message->data.data();
  message->data.fill(0);
  // Taking one byte less than the field leaves a NUL at its end, so an overlong group name is cut
  // rather than running into since.
  PadFieldText(d, kBlockRecordGroupSize, FieldText(record.group, kBlockRecordGroupSize - 1));
  PutU32(d + kBlockSince, record.since);
  PutU32(d + kBlockUntil, record.until);
  PutU32(d + kBlockAccounts, record.accounts);
}

void DecodeBlockRecord(const ManagementMessage& message, BlockRecord* record) {
  const uint8_t* d = message.data.data();
  CopyText(record->group, sizeof(record->group), FieldText(d, kBlockRecordGroupSize));
  record->since = GetU32(d + kBlockSince);
  record->until = GetU32(d + kBlockUntil);
  record->accounts = GetU32(d + kBlockAccounts);
}

namespace {
// Four words follow the name, at name size + 0, + 4, + 8 and + 12, which makes the record 16 bytes
// longer than its name field.
constexpr size_t kUnfamiliarFailures = kUnfamiliarRecordNameSize;
constexpr size_t kUnfamiliarLast = kUnfamiliarFailures + 4;
constexpr size_t kUnfamiliarLockedAt = kUnfamiliarLast + 4;
constexpr size_t kUnfamiliarUntil = kUnfamiliarLockedAt + 4;
static_assert(kUnfamiliarUntil + 4 == kUnfamiliarRecordSize);
}  // namespace

void EncodeUnfamiliarRecord(const UnfamiliarRecord& record, ManagementMessage* message) {
  uint8_t* d = message->data.data();
  message->data.fill(0);
  // As with the block record's group, the last byte of the name field is kept as a NUL.
  PadFieldText(d, kUnfamiliarRecordNameSize,
               FieldText(record.userName, kUnfamiliarRecordNameSize - 1));
  PutU32(d + kUnfamiliarFailures, record.failureCount);
  PutU32(d + kUnfamiliarLast, record.lastFailure);
  PutU32(d + kUnfamiliarLockedAt, record.lockedAt);
  PutU32(d + kUnfamiliarUntil, record.until);
}

// Uses the same offsets as the encoder, so both directions change together when a field moves.
void DecodeUnfamiliarRecord(const ManagementMessage& message, UnfamiliarRecord* record) {
  const uint8_t* d = message.data.data();
  CopyText(record->userName, sizeof(record->userName), FieldText(d, kUnfamiliarRecordNameSize));
  record->failureCount = GetU32(d + kUnfamiliarFailures);
  record->lastFailure = GetU32(d + kUnfamiliarLast);
  record->lockedAt = GetU32(d + kUnfamiliarLockedAt);
  record->until = GetU32(d + kUnfamiliarUntil);
}

size_t ReadText(const ManagementMessage& message, char* out, size_t outSize) {
  const std::string_view text = FieldText(message.data.data(), kDataSize);
  CopyText(out, outSize, text);
  // The length is that of the text in data, at most kDataSize, not the number of bytes copied. A
  // result of outSize or more means out was too small for the text and its NUL.
  return text.size();
}

// text is examined for at most kDataSize bytes, so it must end in a NUL or have that many readable
// bytes. Code and value are left alone.
void WriteText(ManagementMessage* message, const char* text) {
  PutFieldText(message->data.data(), kDataSize, FieldText(text, kDataSize));
}

}  // namespace gravelock::protocol
