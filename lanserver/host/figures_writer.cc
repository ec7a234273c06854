// FiguresWriter: see figures_writer.h.
#include "lanserver/host/figures_writer.h"

#include <utility>

#include "platform/file.h"

namespace gravelock::lanserver {

FiguresWriter::FiguresWriter(std::string path, std::chrono::milliseconds gap)
    : path_(std::move(path)), gap_(gap), thread_([this] { Run(); }) {}

FiguresWriter::~FiguresWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FiguresWriter::Submit(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(text);
    ++submitted_;
  }
  wake_.notify_one();
}

uint32_t FiguresWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t generation = submitted_;
  done_.wait(lock, [&] { return written_ >= generation; });
  return lastCode_;
}

uint64_t FiguresWriter::writes() {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

uint32_t FiguresWriter::lastCode() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastCode_;
}

void FiguresWriter::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Clock::time_point> last;
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || pending_.has_value(); });
    if (!pending_) return;  // stopping with nothing waiting
    // The gap since the last write; stopping writes at once.
    if (last) wake_.wait_until(lock, *last + gap_, [&] { return stop_; });
    std::string text = std::move(*pending_);
    pending_.reset();
    const uint64_t generation = submitted_;
    lock.unlock();
    const uint32_t rc = platform::ReplaceFileAtomically(path_, text, 0644);
    last = Clock::now();
    lock.lock();
    lastCode_ = rc;
    ++writes_;
    written_ = generation;
    done_.notify_all();
  }
}

}  // namespace gravelock::lanserver
