// Fuzzes the reader of sshd's messages, whose user names and addresses are
// the client's text: each input line is read as a log line and its message
// parsed. Whatever the bytes, an event's fields lie inside the message and
// hold only what their kind allows, the computer name fits 15 characters,
// and "message repeated N times: [ M]" reads as M with N as its count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lanserver/host/auth_log.h"

namespace {

using gravelock::lanserver::AuthEvent;
using gravelock::lanserver::AuthKind;

void Require(bool ok) {
  if (!ok) abort();
}

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool IsUserChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '\\'; }

bool IsAddressChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == ':' || c == '-' || c == '%' || c == '_';
}

void CheckEvent(const AuthEvent& e, std::string_view message) {
  Require(Within(e.user, message) && Within(e.address, message));
  if (e.kind == AuthKind::kNone) {
    Require(e.user.empty() && e.address.empty() && e.repeat == 1);
    return;
  }
  Require(e.repeat >= 1 && e.repeat <= gravelock::lanserver::kMaxRepeat);
  Require(!e.address.empty());
  for (char c : e.address) Require(IsAddressChar(c));
  if (e.kind == AuthKind::kInvalidUserFailure) {
    Require(e.user.empty());
  } else {
    Require(!e.user.empty());
    for (char c : e.user) Require(IsUserChar(c));
  }
  Require(gravelock::lanserver::ShortComputerName(e.address).size() <= 15);
}

void CheckMessage(std::string_view message) {
  const AuthEvent e = gravelock::lanserver::ParseSshdMessage(message);
  CheckEvent(e, message);
  if (message.substr(0, 17) == "message repeated ") return;
  const std::string wrapped = "message repeated 3 times: [ " + std::string(message) + "]";
  const AuthEvent r = gravelock::lanserver::ParseSshdMessage(wrapped);
  CheckEvent(r, wrapped);
  Require(r.kind == e.kind && r.user == e.user && r.address == e.address);
  if (r.kind != AuthKind::kNone) Require(r.repeat == 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Require(gravelock::lanserver::ShortComputerName(text).size() <= 15);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view message;
    if (!gravelock::lanserver::SshdMessageOfLine(line, &message)) continue;
    Require(Within(message, line));
    CheckMessage(message);
  }
  return 0;
}
