// A bare management client for tests: the transport's open, then whole
// 520-byte messages (or any bytes) each way, with a time-out on every
// read so a silent server fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/testing/wait_for.h"
#include "protocol/message.h"

namespace gravelock::service::testing {

class TestClient {
 public:
  static constexpr int32_t kReadTimeoutMs = 10000;

  [[nodiscard]] uint32_t Open(const std::string& path) {
    uint32_t rc = platform::PipeOpen(path, &end_);
    if (rc == 0) end_.SetIdleTimeout(kReadTimeoutMs);
    return rc;
  }
  // Opens once the instance is free (another client may still be leaving).
  [[nodiscard]] uint32_t OpenWaiting(const std::string& path, int attempts = 40) {
    uint32_t rc = 0;
    for (int i = 0; i < attempts; ++i) {
      rc = Open(path);
      if (rc != 231) return rc;
      (void)platform::PipeWait(path, 500);
    }
    return rc;
  }
  void Close() { end_.Close(); }

  [[nodiscard]] uint32_t SendBytes(const void* bytes, size_t size) {
    return end_.Write(bytes, size);
  }
  [[nodiscard]] uint32_t Send(const protocol::ManagementMessage& m) {
    protocol::WireMessage wire;
    protocol::Encode(m, &wire);
    return end_.Write(wire.data(), wire.size());
  }
  [[nodiscard]] uint32_t Send(uint32_t code, uint32_t value = 0, const char* text = nullptr) {
    protocol::ManagementMessage m;
    m.code = code;
    m.value = value;
    if (text != nullptr) protocol::WriteText(&m, text);
    return Send(m);
  }
  // One message; *bytes (when given) says how many arrived (0 = closed).
  [[nodiscard]] uint32_t Receive(protocol::ManagementMessage* m, size_t* bytes = nullptr) {
    protocol::WireMessage wire{};
    size_t got = 0;
    uint32_t rc = end_.Read(wire.data(), wire.size(), &got);
    if (bytes != nullptr) *bytes = got;
    if (rc == 0) protocol::Decode(wire.data(), got, m);
    return rc;
  }
  // Sends a request and returns its reply ({0xDEAD, rc} when none came).
  protocol::ManagementMessage Request(uint32_t code, uint32_t value = 0,
                                      const char* text = nullptr) {
    protocol::ManagementMessage reply;
    if (uint32_t rc = Send(code, value, text); rc != 0) return Failed(rc);
    size_t got = 0;
    if (uint32_t rc = Receive(&reply, &got); rc != 0 || got == 0) return Failed(rc);
    return reply;
  }
  // True when the server ended the connection (a read sees end of file).
  bool EndedByServer() {
    protocol::ManagementMessage m;
    size_t got = 1;
    uint32_t rc = Receive(&m, &got);
    return rc != 0 ? rc == 109 : got == 0;
  }

  platform::PipeEnd& end() { return end_; }

 private:
  static protocol::ManagementMessage Failed(uint32_t rc) {
    protocol::ManagementMessage m;
    m.code = 0xDEAD;
    m.value = rc;
    return m;
  }
  platform::PipeEnd end_;
};

// Reads one list to its end, acknowledging every record, and gives its
// records decoded. Checks the codes (the request, then the request's NEXT
// reply, one above it, up to its END, two above), the sequence numbers and
// that the end counts the records (*count when given).
template <typename Record>
std::vector<Record> ReadList(TestClient& c, uint32_t request,
                             void (*decode)(const protocol::ManagementMessage&, Record*),
                             uint32_t* count = nullptr) {
  std::vector<Record> out;
  EXPECT_EQ(0u, c.Send(request));
  for (uint32_t n = 1;; ++n) {
    protocol::ManagementMessage m;
    size_t got = 0;
    if (c.Receive(&m, &got) != 0 || got != protocol::kMessageSize) {
      ADD_FAILURE() << "list broke off at " << n;
      return out;
    }
    if (m.code == request + 2) {
      EXPECT_EQ(n - 1, m.value);
      if (count != nullptr) *count = m.value;
      return out;
    }
    EXPECT_EQ(n == 1 ? request : request + 1, m.code);
    EXPECT_EQ(n, m.value);
    Record r;
    decode(m, &r);
    out.push_back(r);
    EXPECT_EQ(0u, c.Send(protocol::CMD_ACK));
  }
}

using platform::WaitFor;

}  // namespace gravelock::service::testing
