// The host figures file, written on a thread of its own so that no pass
// (and no lock behind it) waits for its fsyncs: the newest text handed over
// is written at once when the last write is a second old, else when the
// second is up, so a storm of passes costs one write a second and the last
// text always reaches the file. Texts passed over by a newer one are never
// written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gravelock::lanserver {

class FiguresWriter {
 public:
  // gap: the least time between two writes.
  explicit FiguresWriter(std::string path,
                         std::chrono::milliseconds gap = std::chrono::milliseconds(1000));
  ~FiguresWriter();  // writes what is still waiting, then ends the thread
  FiguresWriter(const FiguresWriter&) = delete;
  FiguresWriter& operator=(const FiguresWriter&) = delete;

  // Hands the text over; returns at once.
  void Submit(std::string text);
  // Waits until everything handed over is written (the gap still kept).
  // 0, or the code of the last write.
  uint32_t Flush();
  uint64_t writes();    // writes done so far
  uint32_t lastCode();  // of the last write (0 before any)

 private:
  void Run();

  const std::string path_;
  const std::chrono::milliseconds gap_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<std::string> pending_;  // guarded by mu_
  uint64_t submitted_ = 0;              // guarded by mu_
  uint64_t written_ = 0;                // guarded by mu_: texts handed over and settled
  uint64_t writes_ = 0;                 // guarded by mu_
  uint32_t lastCode_ = 0;               // guarded by mu_
  bool stop_ = false;                   // guarded by mu_
  std::thread thread_;
};

}  // namespace gravelock::lanserver
