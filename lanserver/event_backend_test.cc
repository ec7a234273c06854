// The readiness descriptor (readable while pending or while a watched
// source is) and the notes queue (notes wait, in order, for a sink).
#include "lanserver/event_backend.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace gravelock::lanserver {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Readiness, ReadableWhilePendingOrWhileAWatchedSourceIs) {
  Readiness ready;
  std::string message;
  ASSERT_EQ(ready.Open(&message), NERR_Success) << message;
  ASSERT_GE(ready.fd(), 0);
  EXPECT_FALSE(Readable(ready.fd()));
  ready.SetPending(true);
  EXPECT_TRUE(Readable(ready.fd()));
  ready.SetPending(false);
  EXPECT_FALSE(Readable(ready.fd()));

  int source[2];
  ASSERT_EQ(pipe(source), 0);
  ready.Watch(source[0]);
  ready.Watch(-1);  // no source: nothing watched
  EXPECT_FALSE(Readable(ready.fd()));
  ASSERT_EQ(write(source[1], "x", 1), 1);
  EXPECT_TRUE(Readable(ready.fd()));
  close(source[0]);
  close(source[1]);
}

struct Lines : NoteSink {
  void Note(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(NoteQueue, NotesWaitInOrderForASink) {
  std::mutex owner;
  NoteQueue queue(owner);
  Lines sink;
  {
    std::lock_guard<std::mutex> guard(owner);
    queue.Add("one");
    queue.Add("two");
  }
  queue.Flush();  // no sink yet: they wait
  queue.SetSink(&sink);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "two"}));
  {
    std::lock_guard<std::mutex> guard(owner);
    queue.Add("three");
  }
  queue.Flush();
  queue.Flush();  // each once
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "two", "three"}));
  queue.SetSink(nullptr);
  {
    std::lock_guard<std::mutex> guard(owner);
    queue.Add("four");
  }
  queue.Flush();
  EXPECT_EQ(sink.lines.size(), 3u);
}

}  // namespace
}  // namespace gravelock::lanserver
