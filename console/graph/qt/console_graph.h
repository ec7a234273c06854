// The live graph inside the console: the sampler behind the main window's
// GraphSampler seam, reading the service's totals through the console's
// own requests, reporting by posting to the client window, and the client
// window's painter. Owns the sample block the painter, the capture and the
// print request read.
//
// Threads: every method belongs to the window thread; the sampler thread
// only posts (ConsoleState::client).
#pragma once

#include <QPainter>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "console/console_state.h"
#include "console/graph/graph_capture.h"
#include "console/graph/graph_sample.h"
#include "console/graph/sampler.h"
#include "console/graph_seam.h"

namespace gravelock::console {

// The length of a graph minute: GRAVELOCK_GRAPH_MINUTE_MS (milliseconds,
// 1 to 60000) when set, for demos and screenshots; else 60000.
uint32_t GraphMinuteMs();

// The two totals through the console's request ReadGraphSample: one pipe
// connection under the console's pipe mutex.
class ConsoleTotalsReader final : public GraphTotalsReader {
 public:
  explicit ConsoleTotalsReader(ConsoleState& state) : state_(state) {}
  uint32_t ReadTotals(uint32_t* validLogons, uint32_t* passwordFailures) override;

 private:
  ConsoleState& state_;
};

class ConsoleGraph final : public GraphSampler, private GraphSamplerHost {
 public:
  // The console's sampler: the real timer, the requests of state, names in
  // the user's run directory, the graph minute of GraphMinuteMs().
  explicit ConsoleGraph(ConsoleState& state);
  // With the totals, the timer, the names' directory and the minute given
  // (tests).
  ConsoleGraph(ConsoleState& state, GraphTotalsReader& reader, GraphTimer& timer,
               std::string nameDir, uint32_t minuteMs = kGraphMinuteMs);
  ~ConsoleGraph() override;

  // GraphSampler
  bool Start(ConsoleState& state) override;
  bool Wake() override;
  bool HasThread() const override { return sampler_->threadActive(); }
  bool threadActive() const { return sampler_->threadActive(); }
  // Program exit: a reading still waiting for the pipe stops waiting
  // (stopWaits), and this returns once the sampler thread has ended.
  void Join() override;

  // The client window's paint (ClientWidget::SetPainter), after the widget
  // has erased itself: the live graph in the widget's font.
  void Paint(QWidget& client, QPainter& painter);

  SharedSampleBlock& samples() { return samples_; }
  // The live graph as a record of formatVersion at this moment: the
  // console's server (or this workstation) and the settings its bars were
  // taken with.
  GraphCapture Capture(int32_t formatVersion) const;

 private:
  // GraphSamplerHost, on the sampler thread.
  void PostGraphStarted() override;
  void PostGraphStopped(uint32_t code) override;
  void PostGraphFailed(uint32_t code) override;
  void InvalidateClient() override;

  GraphSettings Settings() const;

  ConsoleState& state_;
  SharedSampleBlock samples_;
  std::unique_ptr<ConsoleTotalsReader> systemReader_;
  std::unique_ptr<SystemGraphTimer> systemTimer_;
  std::unique_ptr<LiveGraphSampler> sampler_;
};

}  // namespace gravelock::console
