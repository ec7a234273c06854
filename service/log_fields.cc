// The format walk and the priority rules of log_fields.h.
#include "service/log_fields.h"

#include <cstddef>
#include <cstring>

namespace gravelock::service {
namespace {

// Finds the names and the priority of a log line from its fixed text. LogSubjectOf steps through
// the format and a copy of the arguments together, so that a %s can be judged by the literal text
// just before it. LogPriorityOf tries its prefixes and substrings in turn, and the first group
// that matches decides. Matching is case-sensitive.
bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool StartsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

LogSubject LogSubjectOf(const char* format, va_list args) {
  LogSubject subject;
  va_list walk;
  // Walking a copy leaves args unread, so the caller can still format the line with it.
  va_copy(walk, args);
  const char* text = format;  // literal text since the last conversion
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    const std::string_view before(text, static_cast<size_t>(p - text));
    ++p;
    if (*p == '%') {
      text = p + 1;
      continue;
    }
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    int longs = 0;
    bool size = false;
    while (*p == 'h' || *p == 'l' || *p == 'z') {
      if (*p == 'l') ++longs;
      if (*p == 'z') size = true;
      ++p;
    }
    switch (*p) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        // An argument must be taken at the width it was passed with, or the names after it would
        // be read from the wrong place. An h needs no case, since short values arrive as int.
        if (size) {
          (void)va_arg(walk, size_t);
        } else if (longs >= 2) {
          (void)va_arg(walk, long long);
        } else if (longs == 1) {
          (void)va_arg(walk, long);
        } else {
          (void)va_arg(walk, int);
        }
        break;
      case 'c':
        (void)va_arg(walk, int);
        break;
      case 's': {
        const char* value = va_arg(walk, const char*);
        if (EndsWith(before, "User ") || EndsWith(before, "User Account ") ||
            EndsWith(before, "By ")) {
          if (subject.user == nullptr) subject.user = value;
        } else if (EndsWith(before, "on ") || EndsWith(before, "From ")) {
          if (subject.computer == nullptr) subject.computer = value;
        }
        break;
      }
      default:  // a conversion this walk cannot step over
        // Names found earlier are kept. A '*' width ends here as well, and so does a format ending
        // in a lone '%', before the loop could step past the terminator.
        va_end(walk);
        return subject;
    }
    text = p + 1;
  }
  va_end(walk);
  return subject;
}

int LogPriorityOf(std::string_view text) {
  if (StartsWith(text, "User Account ") && Contains(text, " Disabled,")) return kPriorityWarning;
  // "Error " with its blank: "Start: Errors  = 5 ..." is a setting.
  if (StartsWith(text, "Error ") || StartsWith(text, "ERROR") || StartsWith(text, "Unable") ||
      StartsWith(text, "Start: Error ") || StartsWith(text, "Semaphore Error") ||
      Contains(text, " not found to ") || Contains(text, " Not Opened")) {
    return kPriorityErr;
  }
  // Protection goes on, but not as configured.
  if (StartsWith(text, "Table Full") || StartsWith(text, "Domain Store Missing")) {
    return kPriorityWarning;
  }
  // Comes after the faults, so "Error Notifying Alert Admin of Event" stays err.
  if (Contains(text, "Alert")) return kPriorityNotice;
  return kPriorityInfo;
}

}  // namespace gravelock::service
