// The PAM module's socket (<rundir>/GRVKPAM): where pam_gravelock.so asks
// whether a user may try (preauth), reports a wrong password (authfail)
// and a logon (account), in the fixed frames of pam/frames.h.
//
// Who may ask: only uid 0, checked on the kernel's word (SO_PEERCRED)
// before a byte is read; the socket file is mode 0600 too. Any other peer
// is closed at once and changes nothing.
//
// How it answers. A report goes to the LAN Server (ReportLogin), which
// makes it an audit entry; the main loop counts it in its next audit pass,
// by the rule every entry goes through. A question (preauth, account) is
// answered from the accounts the table holds locked (disabled by this
// service), once every report taken before the question has been counted
// (the main loop says so after each pass, WakeupDone), or after
// kCountWaitMs, whichever comes first: the try right after the failure at
// the limit is refused, and a main loop busy with a flood of log lines
// cannot hold a login up past the wait. The listener has its own thread
// and never waits for the main loop's lock or its log.
//
// Source blocks (source_blocks.h): every reported failure, made-up names
// and never-locked accounts included, counts toward its source's block; a
// blocked source is refused for every account until the forgive time is
// up. The window is the reset time.
//
// Familiar sources (familiar_sources.h): every logon it reports keeps its
// account's source as familiar for familiar_days, in a file of its own.
// With lock_scope = unfamiliar the main loop asks it (FamiliarCheck)
// whether a failure's source is familiar, and counts a failure from any
// other source toward the account's unfamiliar-scope lock
// (unfamiliar_locks.h), which the listener holds against unfamiliar
// sources only and ends at the forgive time; those locks are kept in a
// file of their own too (scope_file.h).
//
// The locks: after every change, the accounts held locked and the sources
// blocked are published to <socket>.locks (pam/frames.h, written whole and
// renamed, mode 0600), which the module reads when the service does not
// answer in time.
//
// Threads: Start, Stop and the WakeupWatch calls are for the main thread;
// the listener thread serves the socket. Log lines go through the monitor's
// PostLogLine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/lanserver.h"
#include "pam/frames.h"
#include "service/account_event.h"
#include "service/familiar_sources.h"
#include "service/monitor.h"
#include "service/source_blocks.h"
#include "service/state_file.h"
#include "service/unfamiliar_locks.h"

namespace gravelock::service {

// How long a question waits for the reports before it to be counted.
constexpr uint32_t kCountWaitMs = 100;
// A connection that sends nothing for this long is closed.
constexpr uint32_t kPamIdleMs = 1000;
// Connections served at once; more are closed on arrival.
constexpr size_t kMaxPamConnections = 64;
constexpr const char kPamSocketName[] = "GRVKPAM";

struct PamFigures {
  uint64_t questions = 0;            // preauth and account questions answered
  uint64_t refusedWhileLocked = 0;   // questions answered "locked"
  uint64_t failuresReported = 0;     // authfail reports the LAN Server took
  uint64_t logonsReported = 0;       // logons the LAN Server took
  uint64_t failOpens = 0;            // logins that went on without an answer
  uint64_t peersRefused = 0;         // connections of another uid than 0
  uint64_t badRequests = 0;          // frames that were not understood
  uint64_t busy = 0;                 // connections closed for want of room
  uint64_t refusedWhileBlocked = 0;  // questions answered "blocked"
  uint64_t sourcesBlocked = 0;       // blocks made
  uint64_t familiarSources = 0;      // (account, source) pairs kept as familiar
  uint64_t refusedUnfamiliar = 0;    // questions refused for an unfamiliar-scope lock
};

// source_limit and source_allow, and the file the blocks are kept in
// (empty: not kept), so they outlive a restart or a crash; familiar_days
// and the file the familiar sources are kept in (empty: not kept).
struct SourcePolicy {
  uint32_t limit = kDefaultSourceLimit;
  std::vector<std::string> allow;
  std::string blocksPath;
  uint32_t familiarDays = kDefaultFamiliarDays;
  std::string familiarPath;
};

// lock_scope = unfamiliar, and the file its locks are kept in (empty: not
// kept).
struct ScopePolicy {
  bool unfamiliar = false;
  std::string path;
};

class PamListener final : public WakeupWatch, public FamiliarCheck, public SourceBlockControl {
 public:
  using PostLine = std::function<void(std::string)>;
  PamListener(lanserver::LanServer& lan, PostLine postLine, SourcePolicy policy = {},
              ScopePolicy scope = {});
  ~PamListener() override;  // Stop()
  PamListener(const PamListener&) = delete;
  PamListener& operator=(const PamListener&) = delete;

  // Makes the socket at path (a stale one is replaced), takes back the
  // blocks kept that are not over (restoredBlocks() says how many),
  // publishes the locks of data's table and starts the thread. 0, or an OS/2 code with
  // *problem saying why (nothing runs then).
  [[nodiscard]] uint32_t Start(const std::string& path, const ServiceData& data,
                               std::string* problem);
  // Ends the thread and removes the socket file (the locks file stays:
  // the accounts stay locked while no service runs). Safe to call twice.
  void Stop();

  void WakeupStarting() override;
  void WakeupDone(const ServiceData& data, bool auditPassed) override;
  bool Figures(ModuleFigures* out) override;

  // Tells sink of each block it makes and each that ends at its time, and
  // of each unfamiliar-scope lock that ends at its time (from the
  // listener's thread); call before Start. nullptr tells no one. (The
  // main loop tells of the locks it makes and of what a clear ends.)
  void SetBlockEvents(AccountEventSink* sink) { blockEvents_ = sink; }

  PamFigures figures();
  // The familiar sources, for the main loop (any thread).
  bool IsFamiliar(const char* user, const char* source, uint32_t now) override;
  // The unfamiliar scope's locks the main loop counts toward (any thread).
  UnfamiliarLocks& unfamiliarLocks() { return unfamiliar_; }
  bool unfamiliarScope() const { return unfamiliarScope_; }
  size_t restoredBlocks() const { return restoredBlocks_; }
  // The sources blocked now (a copy; any thread).
  std::vector<SourceBlocks::Block> blocks();
  // The management requests' view of the blocks (any thread): the list,
  // and a clear, which is logged "Source S Released" by no one (the main
  // loop logs who cleared it) and published at once.
  std::vector<SourceBlocks::Block> BlockedSources() override { return blocks(); }
  bool ClearSource(const std::string& source, std::string* group) override;
  std::vector<SourceBlocks::Block> ClearAllSources() override;
  std::string locksPath() const { return path_ + ".locks"; }

 private:
  struct Connection;
  void Run();
  void Accept();
  // Reads and answers one connection's request; false when it is done.
  bool Serve(Connection* c);
  bool Answer(Connection* c);
  bool IsLocked(const char* user);
  bool IsBlocked(const char* source);
  void Publish(const ServiceData& data, bool force);
  // The locks file from locked_ and blocked_ (any thread); blocksChanged
  // (listener thread only) writes the blocks' own file too.
  void WriteLocksFile(bool blocksChanged);
  // Listener thread: a failure toward its source's block; blocks that end.
  void CountTowardBlock(const gl_request& r);
  void ExpireBlocks();
  void TellEvent(const AccountEvent& event);
  void KeepFamiliar(const gl_request& r);
  // Writes the familiar sources when they changed, at most once a second
  // unless now.
  void WriteFamiliar(bool now);
  // The unfamiliar scope's file: read at Start, handed to its writer after
  // each change (listener or main thread); its locks that end (listener).
  void LoadUnfamiliar();
  void SaveUnfamiliar();
  void ExpireUnfamiliar();
  bool RefusedAsUnfamiliar(const gl_request& r);

  lanserver::LanServer& lan_;
  PostLine postLine_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: counted_ moved on, or Stop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<Connection*> connections_;  // listener thread only
  // Failure reports taken, and how many of them the main loop has counted.
  std::atomic<uint64_t> reported_{0};
  std::atomic<uint64_t> counted_{0};
  uint64_t reportedAtStart_ = 0;     // main thread only
  std::mutex mutex_;                 // guards locked_, blocked_ and figures_
  std::vector<std::string> locked_;  // lower case, sorted
  std::vector<SourceBlocks::Block> blocked_;
  PamFigures figures_;
  std::mutex writeMutex_;     // one writer of the locks file at a time
  std::string writtenLocks_;  // what the locks file holds (under writeMutex_)
  // Lock order: writeMutex_, sourcesMutex_, mutex_.
  std::mutex sourcesMutex_;  // guards sources_ (the listener's, and a clear's)
  SourceBlocks sources_;
  std::string blocksPath_;
  size_t restoredBlocks_ = 0;
  std::mutex familiarMutex_;  // guards familiar_ and the two after its path
  FamiliarSources familiar_;  // (the main loop asks familiar_)
  std::string familiarPath_;
  uint32_t familiarWritten_ = 0;  // when the file was last written
  bool familiarDirty_ = false;
  AccountEventSink* blockEvents_ = nullptr;
  std::atomic<uint32_t> windowSeconds_{86400};
  std::atomic<uint32_t> blockSeconds_{7200};
  UnfamiliarLocks unfamiliar_;
  const bool unfamiliarScope_;
  const std::string unfamiliarPath_;
  std::unique_ptr<StateWriter> unfamiliarWriter_;  // none without a file
  std::mutex unfamiliarMutex_;                     // guards savedUnfamiliar_
  uint64_t unfamiliarSaved_ = 0;                   // the generation last saved and published
};

}  // namespace gravelock::service
