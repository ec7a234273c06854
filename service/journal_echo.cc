// Log lines as journal entries with fields.
#include "service/journal_echo.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/journal_send.h"
#include "platform/log_escape.h"
#include "service/activity_log.h"

namespace gravelock::service {

bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

int SystemdJournalSink::Send(const struct iovec* fields, int count) {
  return platform::JournalSendv(fields, count);
}

namespace {

// Room for a name of kMaxMessageLength bytes, escaped.
constexpr size_t kNameFieldSize = 32 + platform::EscapedSize(kMaxMessageLength);

// NAME= followed by value, in buffer; the field's iovec.
struct iovec Field(char* buffer, size_t size, const char* name, std::string_view value) {
  const size_t nameLength = std::strlen(name);
  size_t valueLength = value.size();
  if (nameLength + valueLength > size) valueLength = size - nameLength;
  std::memcpy(buffer, name, nameLength);
  std::memcpy(buffer + nameLength, value.data(), valueLength);
  return {buffer, nameLength + valueLength};
}

// NAME= followed by the name escaped as the log escapes it (already
// escaped text stays as it is), so a field never holds a control byte.
struct iovec NameField(char* buffer, size_t size, const char* name, std::string_view text) {
  const size_t nameLength = std::strlen(name);
  std::memcpy(buffer, name, nameLength);
  if (text.size() > kMaxMessageLength) text = text.substr(0, kMaxMessageLength);
  const size_t written = platform::EscapeForLog(text, buffer + nameLength, size - nameLength);
  return {buffer, nameLength + written};
}

}  // namespace

bool JournalEcho::Echo(std::string_view message, const char* format, const LogSubject& subject) {
  // Room for the longest message and for a name escaped for the log.
  char messageField[16 + kMaxMessageLength];
  char priorityField[16];
  char userField[kNameFieldSize];
  char computerField[kNameFieldSize];
  char extraFields[kMaxLineFields][kNameFieldSize];
  static const char kIdentifier[] = "SYSLOG_IDENTIFIER=gravemon";
  struct iovec fields[5 + kMaxLineFields];
  int count = 0;
  fields[count++] = Field(messageField, sizeof messageField, "MESSAGE=", message);
  const int priority = LogPriorityOf(format != nullptr ? std::string_view(format) : message);
  const int n = std::snprintf(priorityField, sizeof priorityField, "PRIORITY=%d", priority);
  fields[count++] = {priorityField, static_cast<size_t>(n)};
  fields[count++] = {const_cast<char*>(kIdentifier), sizeof kIdentifier - 1};
  if (subject.user != nullptr) {
    fields[count++] = NameField(userField, sizeof userField, "GRAVELOCK_USER=", subject.user);
  }
  if (subject.computer != nullptr) {
    fields[count++] =
        NameField(computerField, sizeof computerField, "GRAVELOCK_COMPUTER=", subject.computer);
  }
  for (size_t i = 0; i < subject.fieldCount && i < kMaxLineFields; ++i) {
    const LogField& f = subject.fields[i];
    fields[count++] = NameField(extraFields[i], sizeof extraFields[i], f.name, f.value);
  }
  return sink_.Send(fields, count) == 0;
}

}  // namespace gravelock::service
