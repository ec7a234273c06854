// The module socket's frames and the locks file, as both ends code them.
#include "pam/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks how pam/frames.h codes requests, replies and the locks file, by encoding known values and
// reading them back either whole or after one deliberate change. Sample supplies the values that
// Encoded turns into a well-formed request, and Locks builds a well-formed locks file in the same
// spirit. The damage tests pair a label with a lambda that alters a fresh copy, so a refusal comes
// from that one change. Offsets are written out as plain numbers, so a field that moves fails here
// even when encoder and decoder still agree with each other.
gl_request Sample() {
  gl_request r{};
  r.kind = GL_KIND_AUTHFAIL;
  r.flags = GL_FLAG_REMOTE | GL_FLAG_FAILED_OPEN;
  std::strcpy(r.user, "alice");
  std::strcpy(r.source, "10.0.0.7");
  std::strcpy(r.service, "sshd");
  std::strcpy(r.tty, "ssh");
  return r;
}

// EXPECT is used because gtest's ASSERT macros return from the function they stand in, which works
// only in a void one. A failed encode is therefore reported while the buffer still goes back to
// the caller.
std::vector<uint8_t> Encoded(const gl_request& r) {
  std::vector<uint8_t> b(GL_REQUEST_SIZE);
  EXPECT_EQ(gl_encode_request(&r, b.data()), 0);
  return b;
}

TEST(PamFrames, RequestRoundTripsAtItsOffsets) {
  const std::vector<uint8_t> b = Encoded(Sample());
  // Reading the magic with gl_get32 would pass in either byte order as long as reader and writer
  // agree. The memcmp against the letters pins the order of the bytes on the wire.
  EXPECT_EQ(gl_get32(b.data()), GL_REQUEST_MAGIC);
  EXPECT_EQ(std::memcmp(b.data(), "GVPM", 4), 0);
  EXPECT_EQ(gl_get16(b.data() + 4), 1u);
  EXPECT_EQ(gl_get16(b.data() + 6), GL_KIND_AUTHFAIL);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 16), "alice");
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 80), "10.0.0.7");
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 144), "sshd");
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 176), "ssh");
  gl_request back{};
  ASSERT_EQ(gl_decode_request(b.data(), b.size(), &back), 0);
  EXPECT_EQ(back.kind, GL_KIND_AUTHFAIL);
  EXPECT_EQ(back.flags, GL_FLAG_REMOTE | GL_FLAG_FAILED_OPEN);
  EXPECT_STREQ(back.user, "alice");
  EXPECT_STREQ(back.source, "10.0.0.7");
  EXPECT_STREQ(back.service, "sshd");
  EXPECT_STREQ(back.tty, "ssh");
}

// A text fits when its characters and a NUL fit the field. Here 63 letters and the NUL fill the 64
// bytes of user exactly.
TEST(PamFrames, NameThatDoesNotFitIsRefusedNotCut) {
  gl_request r = Sample();
  std::memset(r.user, 'a', sizeof r.user);  // no room for the NUL
  r.user[sizeof r.user - 1] = '\0';
  std::vector<uint8_t> b(GL_REQUEST_SIZE);
  EXPECT_EQ(gl_encode_request(&r, b.data()), 0);  // 63 characters fit
  uint8_t field[8];
  // Eight characters need nine bytes with the NUL, so an 8-byte field refuses them; seven fill it
  // exactly.
  EXPECT_EQ(gl_put_text(field, sizeof field, "12345678"), -1);
  EXPECT_EQ(gl_put_text(field, sizeof field, "1234567"), 0);
}

// Besides size and header values, the unused bytes are part of the format: the reserved word, the
// tail and whatever follows a text's NUL must be zero. In the user field the NUL of "alice" is at
// 5, so an 'x' at 40 would not show in the decoded string, yet the request is refused. Each text
// field also loses its NUL once, since a reader would otherwise run on into the next field.
TEST(PamFrames, DamagedRequestsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
  };
  const std::vector<Case> cases = {
      {"one byte short", [](auto* b) { b->pop_back(); }},
      {"one byte long", [](auto* b) { b->push_back(0); }},
      {"empty", [](auto* b) { b->clear(); }},
      {"magic", [](auto* b) { (*b)[0] ^= 1; }},
      {"version 2", [](auto* b) { gl_put16(b->data() + 4, 2); }},
      {"kind 0", [](auto* b) { gl_put16(b->data() + 6, 0); }},
      {"kind 4", [](auto* b) { gl_put16(b->data() + 6, 4); }},
      {"unknown flag", [](auto* b) { gl_put32(b->data() + 8, 0x8); }},
      {"reserved word", [](auto* b) { (*b)[12] = 1; }},
      {"tail byte", [](auto* b) { (*b)[255] = 1; }},
      {"user without NUL", [](auto* b) { std::memset(b->data() + 16, 'x', 64); }},
      {"bytes after the user's NUL", [](auto* b) { (*b)[16 + 40] = 'x'; }},
      {"source without NUL", [](auto* b) { std::memset(b->data() + 80, '1', 64); }},
      {"service without NUL", [](auto* b) { std::memset(b->data() + 144, 's', 32); }},
      {"tty without NUL", [](auto* b) { std::memset(b->data() + 176, 't', 32); }},
      {"empty user", [](auto* b) { std::memset(b->data() + 16, 0, 64); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = Encoded(Sample());
    c.damage(&b);
    gl_request out{};
    EXPECT_EQ(gl_decode_request(b.data(), b.size(), &out), -1);
  }
}

// The decoder is told which kind of request was sent and refuses a reply to another kind. The
// first case has intact bytes: a preauth reply fails merely because an account reply is expected.
TEST(PamFrames, ReplyIsCheckedAgainstItsRequest) {
  uint8_t b[GL_REPLY_SIZE];
  gl_encode_reply(GL_KIND_PREAUTH, GL_ANSWER_LOCKED, b);
  EXPECT_EQ(std::memcmp(b, "GVPR", 4), 0);
  uint16_t answer = 99;
  ASSERT_EQ(gl_decode_reply(b, sizeof b, GL_KIND_PREAUTH, &answer), 0);
  EXPECT_EQ(answer, GL_ANSWER_LOCKED);
  struct Case {
    const char* what;
    size_t size;
    uint16_t kind;
    std::function<void(uint8_t*)> damage;
  };
  const std::vector<Case> cases = {
      {"another request's reply", sizeof b, GL_KIND_ACCOUNT, [](uint8_t*) {}},
      {"short", sizeof b - 1, GL_KIND_PREAUTH, [](uint8_t*) {}},
      {"magic", sizeof b, GL_KIND_PREAUTH, [](uint8_t* p) { p[3] ^= 0x80; }},
      {"version", sizeof b, GL_KIND_PREAUTH, [](uint8_t* p) { gl_put16(p + 4, 0); }},
      {"unknown answer", sizeof b, GL_KIND_PREAUTH, [](uint8_t* p) { gl_put16(p + 8, 4); }},
      {"reserved byte", sizeof b, GL_KIND_PREAUTH, [](uint8_t* p) { p[15] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy is whole even for the "short" case, where just the size passed to the decoder is
    // one less.
    uint8_t copy[GL_REPLY_SIZE];
    std::memcpy(copy, b, sizeof b);
    c.damage(copy);
    // 99 is a marker that no case encodes. Finding it again after a refusal shows that the decoder
    // leaves the caller's answer alone when it fails.
    answer = 99;
    EXPECT_EQ(gl_decode_reply(copy, c.size, c.kind, &answer), -1);
    EXPECT_EQ(answer, 99);
  }
}

// Builds a locks file in memory: the header with the record count, then the records back to back,
// record i starting at GL_LOCKS_HEADER_SIZE + i * GL_LOCK_RECORD_SIZE. The count comes from the
// same vector as the size, so the two agree until a test changes one.
std::vector<uint8_t> Locks(const std::vector<std::pair<uint16_t, std::string>>& records) {
  std::vector<uint8_t> b(GL_LOCKS_HEADER_SIZE + records.size() * GL_LOCK_RECORD_SIZE);
  gl_encode_locks_header(static_cast<uint32_t>(records.size()), b.data());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(gl_encode_lock_record(records[i].first, records[i].second.c_str(),
                                    b.data() + GL_LOCKS_HEADER_SIZE + i * GL_LOCK_RECORD_SIZE),
              0);
  }
  return b;
}

TEST(PamFrames, LocksFileFindsAccountsIgnoringCaseAndSourcesExactly) {
  const std::vector<uint8_t> b =
      Locks({{GL_LOCK_ACCOUNT, "Alice"}, {GL_LOCK_SOURCE, "10.0.0.0"}, {GL_LOCK_ACCOUNT, "bob"}});
  struct Case {
    uint16_t kind;
    const char* name;
    int found;
  };
  for (const Case& c : std::vector<Case>{{GL_LOCK_ACCOUNT, "alice", 1},
                                         {GL_LOCK_ACCOUNT, "ALICE", 1},
                                         {GL_LOCK_ACCOUNT, "bob", 1},
                                         {GL_LOCK_ACCOUNT, "bo", 0},
                                         {GL_LOCK_ACCOUNT, "bobby", 0},
                                         {GL_LOCK_ACCOUNT, "10.0.0.0", 0},
                                         {GL_LOCK_SOURCE, "10.0.0.0", 1},
                                         {GL_LOCK_SOURCE, "alice", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gl_locks_find(b.data(), b.size(), c.kind, c.name), c.found);
  }
  // A header with a count of zero is a valid file that lists nobody, so the answer is 0 and not
  // the -1 of a damaged one.
  const std::vector<uint8_t> empty = Locks({});
  EXPECT_EQ(gl_locks_find(empty.data(), empty.size(), GL_LOCK_ACCOUNT, "alice"), 0);
}

// "alice" is the first record, so a search that stopped at the first match would answer 1 in
// several of these cases. Getting -1 requires the whole file to be checked before a match counts.
// The good file has 16 + 2 * 68 = 152 bytes, while a count of 3 would need 220. The second record
// starts at 84 and its name at 88.
TEST(PamFrames, DamagedLocksFileIsNeverReadAsAnAnswer) {
  const std::vector<uint8_t> good = Locks({{GL_LOCK_ACCOUNT, "alice"}, {GL_LOCK_ACCOUNT, "bob"}});
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
  };
  const std::vector<Case> cases = {
      {"cut in a record", [](auto* b) { b->pop_back(); }},
      {"a byte more", [](auto* b) { b->push_back(0); }},
      {"count above the records", [](auto* b) { gl_put32(b->data() + 8, 3); }},
      {"count over the bound", [](auto* b) { gl_put32(b->data() + 8, 0xFFFFFFFF); }},
      {"header only, cut", [](auto* b) { b->resize(10); }},
      {"magic", [](auto* b) { (*b)[1] ^= 1; }},
      {"version", [](auto* b) { gl_put16(b->data() + 4, 7); }},
      // A damaged record after the one looked for still damns the file.
      {"second record's kind", [](auto* b) { gl_put16(b->data() + 16 + 68, 9); }},
      {"second record's name without NUL",
       [](auto* b) { std::memset(b->data() + 16 + 68 + 4, 'z', 64); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    c.damage(&b);
    EXPECT_EQ(gl_locks_find(b.data(), b.size(), GL_LOCK_ACCOUNT, "alice"), -1);
  }
}

// An IPv6 address is reduced to its first four 16-bit groups, so hosts within one /64 share a
// group, while an IPv4 address stands for itself. An IPv4-mapped address takes the IPv4 form, and
// text that is no address passes through unchanged.
TEST(PamFrames, SourcesAreGroupedAsBothEndsBlockThem) {
  struct Case {
    const char* source;
    const char* group;
  };
  for (const Case& c : std::vector<Case>{{"192.0.2.7", "192.0.2.7"},
                                         {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                         {"2001:db8::1", "2001:db8::/64"},
                                         {"::1", "::/64"},
                                         {"::ffff:192.0.2.7", "192.0.2.7"},
                                         {"local:alice", "local:alice"},
                                         {"host.example.org", "host.example.org"}}) {
    SCOPED_TRACE(c.source);
    char out[GL_LOCK_NAME_SIZE];
    ASSERT_EQ(gl_source_group(c.source, out, sizeof out), 0);
    EXPECT_STREQ(out, c.group);
  }
  // The group would be "2001:db8:1:2::/64", 17 characters and a NUL. With 8 bytes the call fails
  // instead of giving a cut group that could match another source.
  char small[8];
  EXPECT_EQ(gl_source_group("2001:db8:1:2::1", small, sizeof small), -1);
}

}  // namespace
