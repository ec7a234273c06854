// Keeps what the failure rule decided on disk: hands each new state to the
// state file's writer, writes an intent before every account change, and
// holds the intents of the run it resumed until the rule has settled them.
// It decides nothing about accounts; Monitor asks and tells it.
//
// Main thread only. Without a writer (resume off, or a store without an
// identity) Save, Flush and NoteIntent do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "service/activity_log.h"
#include "service/state_file.h"

namespace gravelock::service {

class StateKeeper {
 public:
  StateKeeper(platform::Clock& clock, ActivityLog& log) : clock_(clock), log_(log) {}
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  // Keeps the state in writer's file from now on; nullptr keeps nothing.
  void SetWriter(StateWriter* writer) { writer_ = writer; }
  bool keeping() const { return writer_ != nullptr; }

  // Hands state over when its bytes differ from the last ones handed over.
  // state carries no intents of this run (they are behind it now); the
  // resumed run's unsettled ones are added here. A writer that starts or
  // stops failing is logged once each way.
  void Save(SavedState state);
  // Waits until everything handed over is on disk.
  void Flush();

  // Before an account change: the last saved state with this intent (and
  // the earlier ones since that state). A disable waits until it is on
  // disk; an enable does not.
  void NoteIntent(StateIntent::Kind kind, const char* user, const char* computer);

  // ---- the resumed run's intents ----
  // The intents a resumed state carried; they are settled after the first
  // check (TakeUnsettled).
  void Resume(std::vector<StateIntent> intents);
  const std::vector<StateIntent>& resumedIntents() const { return resumedIntents_; }
  bool HasResumedIntent(StateIntent::Kind kind, const char* user) const;
  // Takes (and forgets) a resumed intent for user (case ignored); its time.
  bool TakeResumedIntent(StateIntent::Kind kind, const char* user, uint32_t* time);
  // Once, after the first check of a resumed run: the resumed intents still
  // left, which the keeper then forgets. Empty at every later call.
  std::vector<StateIntent> TakeUnsettled();

 private:
  platform::Clock& clock_;
  ActivityLog& log_;
  // The writer, the state last saved (its resumed intents aside), the
  // bytes last handed over, this run's intents since that state, and those
  // of the resumed run still unsettled.
  StateWriter* writer_ = nullptr;
  SavedState saved_;
  std::string savedBytes_;
  std::vector<StateIntent> intents_;
  std::vector<StateIntent> resumedIntents_;
  bool settlePending_ = false;
  bool writeFailing_ = false;
};

}  // namespace gravelock::service
