// The monitor service's core: the watch table and counters, audit trail
// processing, account actions, the main loop's handlers and the pending-
// command executor. It takes its clock, LAN Server, check timer, log and
// the two events by reference, so tests drive it with fakes.
//
// This is the one header of the class; its methods are kept by concern in
// monitor.cc (table, start-up, loop, pipe-thread copies and hand-off),
// audit_trail.cc (the audit pass and the failure rule), account_actions.cc
// (LAN Server account calls, sweeps, alert), pending_command.cc (the
// executor of handed-off changes) and monitor_state.cc (what the state file
// holds; StateKeeper in state_keeper.h persists it).
//
// Threads. Every method is for the main thread unless marked "pipe
// thread". ServiceData's rules (state.h) hold: the main thread changes
// settings, counters and records under tableLock; the pipe thread reads
// them through the Copy* methods.
//
// Hand-off rule (pipe thread -> main thread):
// - HandOffCommand writes pendingArgument and clearUserName, then stores
//   the code in pendingCommand (release) and posts hevCommand. It refuses
//   (returns kHandOffBusy, writes nothing) while an earlier code is still
//   pending (256..267), so the fields of a pending request are never
//   overwritten. The caller answers such a request itself (e.g. RSP_DELAYED
//   or RSP_DENIED).
// - RunPendingCommand reads pendingCommand (acquire) first, then the
//   argument and the name, and stores 0 or -1 into pendingCommand (release)
//   when done. Only the pipe thread calls HandOffCommand, so the check and
//   the stores need no compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanserver/lanserver.h"
#include "lanserver/store_watch.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "service/account_event.h"
#include "service/activity_log.h"
#include "service/audit_reader.h"
#include "service/metrics.h"
#include "service/service_notifier.h"
#include "service/source_blocks.h"
#include "service/state.h"
#include "service/state_file.h"
#include "service/state_keeper.h"
#include "service/unfamiliar_locks.h"

namespace gravelock::service {

struct RequestTable;

// The repeating check timer (posts hevCheck every periodMs). The program
// wires a platform::RepeatingTimer; tests record the periods.
class CheckTimer {
 public:
  virtual ~CheckTimer() = default;
  [[nodiscard]] virtual uint32_t Start(uint32_t periodMs) = 0;
  virtual uint32_t Stop() = 0;
};

// What a main-loop handler asks of the loop.
enum class LoopOutcome { kContinue, kShutDown };

// muxwait user values.
constexpr uint32_t kCommandUserValue = 1;
constexpr uint32_t kCheckUserValue = 2;
constexpr uint32_t kAuditUserValue = 3;  // acting at once: new audit entries
class AuditWake;

constexpr uint32_t kHandOffBusy = 1;

// Who is told of every wake-up of the main loop (the PAM module's socket,
// which answers from the locks the table holds). Main thread.
class WakeupWatch {
 public:
  virtual ~WakeupWatch() = default;
  // Before the wake-up's handler runs.
  virtual void WakeupStarting() = 0;
  // After it (and after the state was saved). auditPassed: the wake-up
  // ran an audit pass (a check or acting at once), so every entry the
  // backend held when it started has been counted.
  virtual void WakeupDone(const ServiceData& data, bool auditPassed) = 0;
  // Its figures for the metrics file; false when it keeps none.
  virtual bool Figures(ModuleFigures* out) {
    (void)out;
    return false;
  }
};

// What DisableAccount did.
enum class DisableResult {
  kDisabled,         // the account was enabled and is disabled now
  kAlreadyDisabled,  // it was disabled already; nothing written, nothing logged
  kFailed,           // not found or not written; logged
  // Not written because the LAN Server will never lock this account (5: it
  // is never locked there; 2226: another directory holds it); logged.
  kRefused,
};

// The answer to a yes/no question about an account (VerifyDisabled: is it
// disabled? IsAdministrator: is it an administrator?), or why there is
// none.
struct AccountAnswer {
  enum class Kind { kYes, kNo, kRefused, kFailed };
  Kind kind = Kind::kFailed;
  uint32_t code = 0;  // kFailed: the LAN Server code, never 0

  bool yes() const { return kind == Kind::kYes; }
  bool no() const { return kind == Kind::kNo; }
};

// Audit read buffer sizes.
constexpr uint32_t kInitAuditBufferSize = 16384;
constexpr uint32_t kAuditBufferSize = 32768;

// Whether user logged on from source lately (familiar_sources.h); asked by
// the main loop while another thread keeps the sources.
class FamiliarCheck {
 public:
  virtual ~FamiliarCheck() = default;
  virtual bool IsFamiliar(const char* user, const char* source, uint32_t now) = 0;
};

// The sources the PAM module's socket blocks (source_blocks.h), kept by
// another thread: listed by the pipe thread, cleared by the main thread.
// Every call may come from any thread.
class SourceBlockControl {
 public:
  virtual ~SourceBlockControl() = default;
  virtual std::vector<SourceBlocks::Block> BlockedSources() = 0;
  // Ends the block of source (a group as listed, or an address of it);
  // writes the group it ended into *group. False when none was blocked.
  virtual bool ClearSource(const std::string& source, std::string* group) = 0;
  // Ends every block; returns the blocks it ended.
  virtual std::vector<SourceBlocks::Block> ClearAllSources() = 0;
};

class Monitor : private AuditEntrySink {
 public:
  Monitor(platform::Clock& clock, lanserver::LanServer& lan, CheckTimer& timer, ActivityLog& log,
          platform::EventSem& hevCheck, platform::EventSem& hevCommand);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The whole state, for tests and the bench and fuzz harnesses; the
  // program goes through the methods below.
  ServiceData& data() { return data_; }
  platform::Clock& clock() { return clock_; }
  ActivityLog& log() { return log_; }

  // ---- start-up (main thread, before the pipe thread exists) ----
  // Takes the settings read from the command line (defaults applied).
  void SetSettings(const ServiceSettings& settings);
  // startTime and lastLogLineTime = now.
  void StartClock();
  // The word a signal handler sets (a lock-free atomic store) to ask the
  // loop for the end; the handler then posts hevCommand.
  std::atomic<uint32_t>& shutDownSignal() { return data_.handOff.signalShutDown; }
  std::atomic<uint32_t>& reopenLogSignal() { return data_.handOff.signalReopenLog; }
  // The check timer runs at the watch period (not the fast one).
  void MarkNormalCheckPeriod() { data_.fastCheck.store(0); }
  // 0, or 1 when the trail is not readable (marker left at 0).
  [[nodiscard]] uint32_t InitAuditMarker();
  // Configures the log from the settings and opens it; logDay = the day
  // the file was opened for.
  [[nodiscard]] uint32_t OpenLogFile();
  // The "Start:" lines in their order, ending with "Start: Remote
  // Communication Disabled" under /H. Returns true when the pipe server is
  // to be started (noRemoteCommunication 0).
  bool WriteStartLines();

  // Who hears of the service's life: Alive at every wake-up, Stopping at
  // the start of ShutDown. nullptr (the default) tells no one.
  void SetNotifier(ServiceNotifier* notifier) { notifier_ = notifier; }
  // Acting at once: a wake-up of kAuditUserValue runs an audit pass only
  // (no sweep, no period change), told to wake before and after.
  void SetAuditWake(AuditWake* wake) { auditWake_ = wake; }
  // Where the passes take their entries from; nullptr (the default): the
  // LAN Server's trail, through the monitor's own reader. The feed
  // outlives the monitor's passes.
  void SetAuditFeed(AuditFeed* feed) { feed_ = feed; }
  // Told before and after every handled wake-up; nullptr tells no one.
  void SetWakeupWatch(WakeupWatch* watch) { wakeupWatch_ = watch; }
  // Who keeps the source blocks the management requests list and clear;
  // nullptr (the default): none are listed, a clear clears nothing.
  // Any thread (the pipe thread may be running).
  void SetSourceBlocks(SourceBlockControl* blocks) { sourceBlocks_.store(blocks); }
  // lock_scope = unfamiliar: a failure from a source the account is not
  // familiar with counts toward locks instead of the watch table (the PAM
  // module refuses only unfamiliar sources then); failures without a
  // source, or from a familiar one, count as before. nullptr (the
  // default): every failure counts toward the whole account.
  // The locks are listed by the pipe thread too, so this may be called
  // while it runs.
  void SetUnfamiliarScope(FamiliarCheck* familiar, UnfamiliarLocks* locks) {
    familiar_ = familiar;
    unfamiliarLocks_.store(locks);
  }

  // ---- the state file (state_file.h) ----
  // Keeps the state in writer's file from now on: after every wake-up that
  // changed it, and before every account change. nullptr keeps nothing.
  void SetStateWriter(StateWriter* writer) { keeper_.SetWriter(writer); }
  // Goes on from a saved state instead of a fresh start: the table, the
  // counters (and the time they count from), the marker, the fast period
  // when its latest failure is recent, and the account changes the saved
  // run had begun. Returns the number of records taken.
  uint32_t Resume(const SavedState& state);
  // Hands the state to the writer when it differs from the last one.
  void SaveState();
  // The state as it stands (for the writer and tests).
  void BuildState(SavedState* out);

  // ---- telling others of account changes (account_event.h) ----
  // Hears every disable at the limit and every enable the service makes;
  // nullptr tells no one. A sink that drops events is logged once per
  // wake-up that dropped any.
  void SetEventSink(AccountEventSink* sink) { events_ = sink; }

  // ---- figures (metrics.h) ----
  // Writes the figures into writer's file after every audit pass (when
  // they changed). nullptr writes none.
  void SetMetricsWriter(StateWriter* writer) { metricsWriter_ = writer; }
  // Publishes the figures to board as well (for the HTTP endpoint).
  void SetMetricsBoard(MetricsBoard* board) { metricsBoard_ = board; }
  // Hands the figures to the writer now (when they changed); the loop
  // calls it after each wake-up that ran a pass. A writer that starts or
  // stops failing is logged once each way.
  void WriteMetrics();
  MetricsFigures CurrentFigures();
  // The figures as they stand, in the Prometheus text format.
  std::string MetricsText();
  const Metrics& metrics() const { return metrics_; }

  // ---- the main loop ----
  // One wake-up of the loop: waitResult is the muxwait's code, userValue
  // the posted record's value. Runs the command or check handler.
  LoopOutcome HandleWakeup(uint32_t waitResult, uint32_t userValue);
  // Waits on mux and handles wake-ups until one asks for the end.
  void RunLoop(platform::MuxWaitSem& mux);
  LoopOutcome HandleCommand();
  // Before each pass: a store replaced underneath is opened (logged), so
  // protection goes on in the new one.
  void CheckStore();
  LoopOutcome HandleAuditReady();
  LoopOutcome HandleCheck();
  // Logs "Gravelock Terminated", stops the timer, runs release (closes
  // the muxwait, the events and the pipe, in that order), closes the log.
  // The program ends the process with exit code 0 afterwards.
  void ShutDown(void (*release)(void*) = nullptr, void* context = nullptr);

  // ---- audit trail ----
  // Hands the entries new since the last pass to the failure rule and the
  // logon rule, oldest first. A trail that cannot be read is logged once
  // per run of failed passes and read again at the next; the result is 0.
  [[nodiscard]] uint32_t ProcessAuditTrail();
  // address: the whole source address when the entry carries one.
  void RecordPasswordFailure(const char* user, const char* computer, const char* address = "");
  int ClearOnLogon(const char* user);
  void ResetSweep();

  // ---- account actions ----
  // computer (the failures' source, or empty) goes with the intent the
  // state file keeps of the change.
  [[nodiscard]] DisableResult DisableAccount(const char* user, const char* computer = "");
  // kYes disabled, kNo enabled, kFailed (logged) when it cannot be read.
  [[nodiscard]] AccountAnswer VerifyDisabled(const char* user);
  void ForgiveSweep();
  uint32_t RaiseDisableAlert(const char* user, const char* computer);
  // Pipe thread or main thread: kYes administrator, kNo not, kRefused when
  // noRemoteCommands is set or there is no such account or no memory,
  // kFailed with the LAN Server code. Logs nothing.
  [[nodiscard]] AccountAnswer IsAdministrator(const char* user);

  // ---- log ----
  void WriteLogLine(std::string_view message) { log_.WriteLogLine(message); }

  // ---- pending-command executor ----
  void RunPendingCommand();

  // ---- pipe thread ----
  void CopySettings(ServiceSettings* out);
  void CopyCounters(ServiceCounters* out);
  // Copies slot (0..499), and its whole source address when address is
  // given; false for a slot out of range.
  bool CopyEntry(int slot, WatchEntry* out, std::string* address = nullptr);
  uint32_t RecordsInUse();
  // Pipe thread: the sources blocked now (none without a keeper).
  std::vector<SourceBlocks::Block> BlockedSources();
  // Pipe thread: the accounts followed for failures from unfamiliar
  // sources, locked or only counted (none without lock_scope =
  // unfamiliar), and how many of them are locked.
  std::vector<UnfamiliarLocks::Record> UnfamiliarRecords();
  uint32_t UnfamiliarLocked();
  uint32_t FastCheck() const { return data_.fastCheck.load(std::memory_order_relaxed); }
  // 0 = handed off and hevCommand posted; kHandOffBusy = an earlier change
  // is still pending, nothing written. name (for 262) is cut to 49 bytes.
  // actor: who asked (logged after the change's own line).
  [[nodiscard]] uint32_t HandOffCommand(int32_t code, uint32_t argument, const char* name,
                                        const Actor& actor = Actor{});
  // 256..267 still pending, 0 done, -1 refused.
  int32_t PendingCommand() const;
  // terminateRequested = 1 (after actor, who asked), then posts hevCommand.
  void RequestTerminate(Actor actor = Actor{});
  // Any thread (the network listener): a line for the main thread to
  // write at its next command wake-up, then posts hevCommand. At most
  // kMaxPostedLines wait; the surplus is dropped and counted in a line
  // of its own.
  void PostLogLine(std::string line);
  static constexpr size_t kMaxPostedLines = 64;

  // ---- watch table (exposed for tests and the executor) ----
  int FindExact(const char* user) const;         // slot or -1
  int FindIgnoringCase(const char* user) const;  // slot or -1
  int FirstFree() const;                         // slot or -1

 private:
  void FreeSlot(int slot);  // tableLock held
  void RestartTimer(uint32_t periodMs, uint32_t previousMs, uint32_t* result);
  // One new audit entry of a pass (AuditEntrySink).
  void HandleAuditEntry(const DecodedEntry& entry) override;
  // The steps of RecordPasswordFailure: the count and the fast period,
  // then a failure of a watched account or of a new one.
  void CountPasswordFailure(uint32_t now);
  // Whether this failure counts toward the unfamiliar scope; and its count.
  bool FromUnfamiliarSource(const char* user, const char* computer, const char* address,
                            uint32_t now);
  void RecordUnfamiliarFailure(const char* user, const char* computer, const char* address,
                               uint32_t now);
  // A clear's end of the unfamiliar scope's record of user (the request's
  // spelling), and of every one: logged and told.
  void ClearUnfamiliar(const char* user);
  void ClearAllUnfamiliar();
  void TellUnfamiliarReleased(const std::string& user, uint32_t now);
  void RecordWatchedFailure(int slot, const char* user, const char* computer, uint32_t now);
  void RecordNewFailure(const char* user, const char* computer, const char* address, uint32_t now);
  // With the table full: frees the least recently failed INACTIVE record
  // (logged) and returns its slot, or -1 when there is none.
  int TakeInactiveSlot(const char* user);
  // Tries again the disables that failed at the limit (Watching records
  // at or above it whose last failure is within the reset time).
  void RetryFailedDisables();
  // The disable at the failure limit: disables the account, and when that
  // worked logs it, raises the alert, counts it and sets the record's
  // disabledTime to now. False when the account was not disabled.
  bool DisableAtLimit(int slot, const char* user, const char* computer, uint32_t count,
                      uint32_t now);
  // After the first check of a resumed run: a disable the killed run made
  // that the re-read trail did not make again gets its Disabled record, so
  // the forgive sweep enables it in time; other intents are dropped.
  void SettleResumedIntents();
  friend struct RequestTable;  // its rows name the Run* executors below

  // The executors of the change requests, one per code (main thread,
  // through RunPendingCommand and the request table). Each stores 0 into
  // pendingCommand once the answer is known.
  void RunSetFailureLimit(uint32_t argument, const char* name);
  void RunSetResetTime(uint32_t argument, const char* name);
  void RunSetForgiveTime(uint32_t argument, const char* name);
  void RunSetNoClearOnLogon(uint32_t argument, const char* name);
  void RunSetLogValidLogons(uint32_t argument, const char* name);
  void RunClearUser(uint32_t argument, const char* name);
  void RunClearAll(uint32_t argument, const char* name);
  void RunSetWatchPeriod(uint32_t argument, const char* name);
  void RunSetNoAlerts(uint32_t argument, const char* name);
  void RunClearSource(uint32_t argument, const char* name);
  void RunClearAllSources(uint32_t argument, const char* name);
  void TellSourceReleased(const std::string& group, uint32_t now);
  void CompletePending();
  // After a change's own line: "Requested by ..." for the change being
  // run (nothing when its actor is unknown or no change is being run).
  void NoteRequester();
  // Writes the lines posted by other threads (main thread).
  void WritePostedLines();
  // Sets one setting under tableLock.
  void StoreSetting(uint32_t* member, uint32_t value);
  void ExecuteFailureLimit(uint32_t newLimit);
  void ExecuteClearUser(const char* name);
  void ExecuteClearWatched(const char* name);
  void ExecuteClearAll();

  platform::Clock& clock_;
  lanserver::LanServer& lan_;
  CheckTimer& timer_;
  ActivityLog& log_;
  platform::EventSem& hevCheck_;
  platform::EventSem& hevCommand_;
  ServiceData data_;
  uint32_t lastWakeup_ = kCheckUserValue;
  ServiceNotifier* notifier_ = nullptr;
  // The backend's store watch, when it has one; the state last logged.
  lanserver::StoreWatch* storeWatch_ = nullptr;
  lanserver::StoreCheck storeState_ = lanserver::StoreCheck::kSame;
  AuditWake* auditWake_ = nullptr;
  WakeupWatch* wakeupWatch_ = nullptr;
  std::atomic<SourceBlockControl*> sourceBlocks_{nullptr};
  FamiliarCheck* familiar_ = nullptr;
  std::atomic<UnfamiliarLocks*> unfamiliarLocks_{nullptr};
  AuditReader reader_{lan_};
  AuditFeed* feed_ = nullptr;  // nullptr: reader_
  // A run of failed trail reads is going on (logged once at its start).
  bool auditReadFailing_ = false;
  // What the rule decided, on disk: the state after each wake-up, an
  // intent before each account change, the resumed run's intents.
  StateKeeper keeper_{clock_, log_};
  // Per slot: the lastFailure of the record whose disable at the limit the
  // LAN Server refused for good (DisableResult::kRefused). The sweeps do not
  // try that record again; its next failure does (and logs it again).
  std::optional<uint32_t> disableRefusedAt_[kWatchTableSize];
  // The pass running (a new number at each pass's start and end, so none
  // matches between passes) and, per slot, the pass whose disable was so
  // refused: later failures of that pass are refused without asking again.
  uint64_t passNumber_ = 1;
  uint64_t disableRefusedInPass_[kWatchTableSize] = {};
  // The event sink, events it dropped since the last line about them.
  AccountEventSink* events_ = nullptr;
  uint32_t eventsDropped_ = 0;
  void TellEvent(const AccountEvent& event);
  // An enable the forgive sweep made: its forgive time ended, or a clear
  // (of actor_, when one runs) released it.
  void TellEnabled(const char* user, const char* computer, const std::string& address, bool byClear,
                   uint32_t now);
  // Figures: the histograms, the writer, the text last handed over, a pass
  // run since the last write, and the audit time of the entry being
  // handled (0 outside an entry: a disable then has no latency).
  Metrics metrics_;
  StateWriter* metricsWriter_ = nullptr;
  MetricsBoard* metricsBoard_ = nullptr;
  std::string metricsText_;
  bool passSinceMetrics_ = false;
  bool metricsWriteFailing_ = false;
  uint32_t entryTime_ = 0;
  // The actor of the change RunPendingCommand is running; nullptr between.
  const Actor* actor_ = nullptr;
  std::mutex postedLock_;
  std::deque<std::string> posted_;  // guarded by postedLock_
  uint32_t postedDropped_ = 0;      // guarded by postedLock_
};

}  // namespace gravelock::service
