// The live graph wired into the console.
#include "console/graph/qt/console_graph.h"

#include <cstdlib>

#include "console/graph/graph_painter.h"
#include "console/graph/qt/qpainter_surface.h"
#include "console/ids.h"
#include "console/requests.h"
#include "platform/clock.h"
#include "platform/rundir.h"

namespace gravelock::console {
namespace {

// Keeps the totals a reading hands over.
class TotalsRule final : public GraphRule {
 public:
  void Clear() override {}
  // A baseline lands in the same two fields as a sample, so ReadTotals finds the totals whichever
  // of the two is called.
  void Baseline(uint32_t valid, uint32_t failed) override { Sample(valid, failed); }
  void Sample(uint32_t valid, uint32_t failed) override {
    this->valid = valid;
    this->failed = failed;
  }
  uint32_t valid = 0;
  uint32_t failed = 0;
};

}  // namespace

uint32_t GraphMinuteMs() {
  const char* text = std::getenv("GRAVELOCK_GRAPH_MINUTE_MS");
  if (text == nullptr || *text == '\0') return kGraphMinuteMs;
  char* end = nullptr;
  const unsigned long ms = std::strtoul(text, &end, 10);
  // The whole text must be a number in range: "500" gives 500, while "500ms", "0" and "60001" fall
  // back to the full minute. "-1" wraps to a huge unsigned value and fails the upper limit.
  if (*end != '\0' || ms < 1 || ms > kGraphMinuteMs) return kGraphMinuteMs;
  return static_cast<uint32_t>(ms);
}

ConsoleGraph::ConsoleGraph(ConsoleState& state)
    : state_(state),
      systemReader_(std::make_unique<ConsoleTotalsReader>(state)),
      systemTimer_(std::make_unique<SystemGraphTimer>()) {
  // GraphSamplerHost is a private base, so the conversion has to happen here; inside make_unique
  // it would not compile.
  GraphSamplerHost& host = *this;
  sampler_ = std::make_unique<LiveGraphSampler>(samples_, *systemReader_, host, *systemTimer_,
                                                platform::UserRunDir(), GraphMinuteMs());
}

// reader and timer are only borrowed and must outlive this object; systemReader_ and systemTimer_
// stay null.
ConsoleGraph::ConsoleGraph(ConsoleState& state, GraphTotalsReader& reader, GraphTimer& timer,
                           std::string nameDir, uint32_t minuteMs)
    : state_(state) {
  GraphSamplerHost& host = *this;
  sampler_ = std::make_unique<LiveGraphSampler>(samples_, reader, host, timer, std::move(nameDir),
                                                minuteMs);
}

// The sampler thread calls back into this object, so it is joined before any member goes.
ConsoleGraph::~ConsoleGraph() { sampler_->Shutdown(); }

void ConsoleGraph::Join() {
  // Set before Shutdown, which joins the thread and would otherwise sit out a reading's wait for
  // the pipe.
  if (sampler_->threadActive()) state_.stopWaits = true;
  sampler_->Shutdown();
}

GraphSettings ConsoleGraph::Settings() const {
  return GraphSettings{state_.graphTime, state_.graphDivisions};
}

// True means only that the thread was created. A baseline that fails later is reported through
// PostGraphStopped.
bool ConsoleGraph::Start(ConsoleState&) { return sampler_->Start(Settings()) == 0; }

// The caller stores graphCommand first. Before the wake-up event exists, only a settings change
// can succeed.
bool ConsoleGraph::Wake() { return sampler_->Command(state_.graphCommand.load(), Settings()) == 0; }

GraphCapture ConsoleGraph::Capture(int32_t formatVersion) const {
  platform::SystemClock clock;
  std::string computer;
  {
    std::lock_guard<std::mutex> hold(state_.namesLock);
    computer = state_.computerName;
  }
  return BuildGraphCapture(samples_, state_.graphTime, state_.graphDivisions,
                           state_.ServerNameCopy(), computer, clock, formatVersion);
}

void ConsoleGraph::Paint(QWidget& client, QPainter& painter) {
  LiveGraph live;
  live.graphIdle = state_.graphIdle.load() == 1;
  live.samplerRunning = sampler_->running();
  live.block = samples_.Snapshot();
  // Taken from the same snapshot as the bars: after a change from 5 to 10 minutes, bars sampled at
  // 5 keep their label until the next baseline.
  const BlockSettings taken = SettingsOf(live.block, state_.graphTime, state_.graphDivisions);
  live.graphTime = taken.graphTime;
  live.graphDivisions = taken.graphDivisions;
  painter.setFont(client.font());
  QPainterSurface surface(painter, client.height());
  PaintLiveGraph(surface, client.width(), client.height(), live);
}

void ConsoleGraph::PostGraphStarted() { (void)state_.client.Post(WMU_GRAPH_STARTED, 0); }

// code is nonzero when start-up failed. A failure in the running loop goes to PostGraphFailed
// first, and 0 follows here.
void ConsoleGraph::PostGraphStopped(uint32_t code) {
  (void)state_.client.Post(WMU_GRAPH_STOPPED, code);
}

void ConsoleGraph::PostGraphFailed(uint32_t code) {
  (void)state_.client.Post(WMU_GRAPH_FAILED, code);
}

void ConsoleGraph::InvalidateClient() { state_.client.Invalidate(); }

uint32_t ConsoleTotalsReader::ReadTotals(uint32_t* validLogons, uint32_t* passwordFailures) {
  TotalsRule rule;
  // The totals are handed over even on an error; the sampler uses them only when rc is NO_ERROR.
  const uint32_t rc = ReadGraphSample(state_, rule);
  *validLogons = rule.valid;
  *passwordFailures = rule.failed;
  return rc;
}

}  // namespace gravelock::console
