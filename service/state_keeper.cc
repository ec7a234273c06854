// StateKeeper: the state file's bookkeeping (see state_keeper.h).
#include "service/state_keeper.h"

#include <utility>

#include "platform/ascii.h"
#include "platform/log_escape.h"
#include "service/audit_walk.h"

namespace gravelock::service {

using platform::EscapedSize;
using platform::EscapeForLog;

void StateKeeper::Save(SavedState state) {
  if (writer_ == nullptr) return;
  // A state that cannot be written is said once, when the writes start
  // failing, and once when they work again; the service goes on.
  const uint32_t rc = writer_->lastCode();
  if (rc != 0 && !writeFailing_) {
    char path[EscapedSize(512)];
    EscapeForLog(writer_->path(), path, sizeof path);
    log_.WriteLogLinef("Error %u Writing State File %s", rc, path);
  } else if (rc == 0 && writeFailing_) {
    log_.WriteLogLine("State File Written Again");
  }
  writeFailing_ = rc != 0;
  intents_.clear();
  state.intents = resumedIntents_;
  saved_ = std::move(state);
  std::string bytes = EncodeState(saved_);
  if (bytes == savedBytes_) return;
  savedBytes_ = bytes;
  writer_->Submit(std::move(bytes));
}

void StateKeeper::Flush() {
  if (writer_ != nullptr) (void)writer_->Flush();
}

void StateKeeper::NoteIntent(StateIntent::Kind kind, const char* user, const char* computer) {
  if (writer_ == nullptr) return;
  StateIntent t;
  t.kind = kind;
  CopyName(t.user, sizeof t.user, user);
  CopyName(t.computer, sizeof t.computer, computer != nullptr ? computer : "");
  t.time = clock_.Now();
  intents_.push_back(t);
  SavedState s = saved_;
  s.intents.insert(s.intents.end(), intents_.begin(), intents_.end());
  savedBytes_ = EncodeState(s);
  // A disable waits until its intent is on disk: without it, a service
  // killed before its next state would take the account it disabled for
  // somebody else's and never enable it. An enable does not wait: lost, it
  // only counts the enable as made by somebody else. Protection goes
  // first: a state that cannot be written does not stop the change (the
  // writer's code is logged at the next save).
  if (kind == StateIntent::kDisable) {
    [[maybe_unused]] uint32_t rc = writer_->SubmitAndWait(savedBytes_);
  } else {
    writer_->Submit(savedBytes_);
  }
}

void StateKeeper::Resume(std::vector<StateIntent> intents) {
  resumedIntents_ = std::move(intents);
  settlePending_ = true;
}

bool StateKeeper::HasResumedIntent(StateIntent::Kind kind, const char* user) const {
  for (const StateIntent& t : resumedIntents_) {
    if (t.kind == kind && platform::EqualsIgnoringAsciiCase(t.user, user)) return true;
  }
  return false;
}

bool StateKeeper::TakeResumedIntent(StateIntent::Kind kind, const char* user, uint32_t* time) {
  for (size_t i = 0; i < resumedIntents_.size(); ++i) {
    const StateIntent& t = resumedIntents_[i];
    if (t.kind != kind || !platform::EqualsIgnoringAsciiCase(t.user, user)) continue;
    if (time != nullptr) *time = t.time;
    resumedIntents_.erase(resumedIntents_.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

std::vector<StateIntent> StateKeeper::TakeUnsettled() {
  std::vector<StateIntent> left;
  if (!settlePending_) return left;
  settlePending_ = false;
  left.swap(resumedIntents_);
  return left;
}

}  // namespace gravelock::service
