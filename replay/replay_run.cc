// The service's own Monitor driven over a log's events on a clock that
// follows the log, and the report of what it did.
#include "replay/replay_run.h"

#include <jansson.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <unordered_map>

#include "lanserver/testing/fake_lanserver.h"
#include "platform/ascii.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "replay/entry_feed.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/testing/fake_check_timer.h"

namespace gravelock::replay {
namespace {

using lanserver::AuthKind;

// Passes with act_at_once: at most ten in one second of the log.
constexpr int kActPassesPerSecond = 10;

class Replayer {
  struct Account {
    uint32_t pending = 0;  // its failures since the last pass
    int slot = -1;         // where its record was last found
    bool locked = false;   // in open_
  };

 public:
  explicit Replayer(const ReplaySettings& settings)
      : settings_(settings),
        sources_(settings.sourceLimit, settings.sourceAllow),
        log_(clock_, opener_, -1),
        monitor_(clock_, lan_, timer_, log_, hevCheck_, hevCommand_) {}

  ReplayResult Run(const std::vector<LogEvent>& events) {
    if (events.empty()) return std::move(result_);
    AddAccounts(events);
    service::ServiceSettings s = settings_.service;
    std::snprintf(s.logLocation, sizeof s.logLocation, "%s", settings_.logPath.c_str());
    s.datedLogs = 0;
    s.noAlerts = 1;  // nobody to alert; alerts change no count
    clock_.Set(events.front().time - 1);
    // Nothing waits on the monitor's two events here (there is no loop):
    // left unmade, the reset at the end of every pass makes no system call.
    monitor_.SetSettings(s);
    monitor_.SetAuditFeed(&feed_);
    monitor_.StartClock();
    (void)timer_.Start(s.watchPeriod);
    (void)monitor_.InitAuditMarker();
    // Without --log no file is opened: the service's lines are made as it
    // makes them and kept nowhere.
    if (!settings_.logPath.empty()) (void)monitor_.OpenLogFile();
    nextPass_ = clock_.Now() + Period();
    for (const LogEvent& e : events) {
      PassesUntil(e.time);
      Feed(e);
      if (settings_.actAtOnce) ActAtOnce(e.time);
    }
    // On until the last lock is released (or a day past the forgive time).
    const uint32_t end = events.back().time + settings_.service.forgiveTime * 60 + 86400;
    PassesUntil(events.back().time + Period());
    while (!open_.empty() && nextPass_ <= end) Pass(nextPass_);
    log_.Close();
    for (const auto& [source, n] : bySource_) result_.failuresBySource[std::string(source)] = n;
    return std::move(result_);
  }

  uint32_t Period() const { return std::max<uint32_t>(1, timer_.period / 1000); }

  void AddAccounts(const std::vector<LogEvent>& events) {
    std::set<std::string> neverLock;
    for (const std::string& n : settings_.neverLock) neverLock.insert(platform::AsciiLowered(n));
    std::set<std::string> seen;
    for (const LogEvent& e : events) {
      if (e.kind != AuthKind::kFailure && e.kind != AuthKind::kLogon) continue;
      const std::string key = platform::AsciiLowered(e.user);
      if (!seen.insert(key).second) continue;
      if (neverLock.count(key) != 0 || !lan_.AddUser(e.user)) {
        result_.notProtected.emplace_back(e.user);
      } else {
        accounts_.emplace(key, Account{});
      }
    }
  }

  // The passes due before time t. Where nothing is pending, nothing is
  // locked and the period is the standard one, the passes in between
  // would find nothing: one pass at the last of them stands for all (its
  // sweeps see the time gone by), then the clock jumps.
  void PassesUntil(uint32_t t) {
    while (nextPass_ < t) {
      const bool idle = pendingEntries_ == 0 && open_.empty() && monitor_.FastCheck() == 0;
      if (!idle) {
        Pass(nextPass_);
        continue;
      }
      const uint32_t period = Period();
      const uint32_t last = nextPass_ + (t - 1 - nextPass_) / period * period;
      if (monitor_.RecordsInUse() == 0) {
        nextPass_ = last + period;  // an empty table: nothing to sweep either
        return;
      }
      Pass(last);
    }
  }

  void ActAtOnce(uint32_t t) {
    if (t != actSecond_) {
      actSecond_ = t;
      actPasses_ = 0;
    }
    if (actPasses_ >= kActPassesPerSecond) return;
    ++actPasses_;
    Pass(t);
  }

  void Pass(uint32_t t) {
    clock_.Set(t);
    (void)monitor_.HandleCheck();
    ++result_.passes;
    pendingEntries_ = 0;
    for (Account* a : pendingAccounts_) a->pending = 0;
    pendingAccounts_.clear();
    Observe(t);
    nextPass_ = t + Period();
  }

  // The entry the host backend would have written to the trail, handed
  // to the next pass as the trail's reader would have given it.
  void Append(uint32_t time, uint16_t type, std::string_view user, std::string_view computer) {
    (void)feed_.Add(time, type, user, computer);
    ++pendingEntries_;
  }

  // The account's failures counted by the service's record as it stands:
  // only a pass changes the table, so between passes it is what the last
  // pass left. The record's slot is kept to look there first.
  uint32_t RecordCount(Account& a, std::string_view user) {
    const auto& table = monitor_.data().table;
    if (a.slot < 0 || !platform::EqualsIgnoringAsciiCase(table[a.slot].userName, user)) {
      char name[lanserver::kMaxUserName + 1] = {};
      platform::CopyText(name, sizeof name, user);
      a.slot = monitor_.FindIgnoringCase(name);
      if (a.slot < 0) return 0;
    }
    return table[a.slot].failureCount;
  }

  // What the pass did: new locks and released locks. The service counts
  // every disable it makes (totalDisabled, currentlyDisabled) and every
  // end of one (by the forgive sweep, forgiveTimeouts; found enabled,
  // clearedExternally), and nothing else changes an account here, so a
  // pass that moved none of these locked and released nothing.
  void Observe(uint32_t t) {
    const service::ServiceCounters& c = monitor_.data().counters;
    const std::array<uint32_t, 4> now = {c.totalDisabled, c.currentlyDisabled, c.forgiveTimeouts,
                                         c.clearedExternally};
    if (looked_ && now == seen_) return;
    looked_ = true;
    seen_ = now;
    for (const service::WatchEntry& e : monitor_.data().table) {
      if (e.userName[0] == '\0') continue;
      const bool disabledByService = e.disabledTime != 0 && e.disabledTime != protocol::INACTIVE &&
                                     e.disabledTime != protocol::RELEASE_PENDING;
      if (!disabledByService) continue;
      const std::string key = platform::AsciiLowered(e.userName);
      if (open_.count(key) == 0 && lan_.IsDisabled(e.userName)) {
        open_[key] = result_.locks.size();
        MarkLocked(key, true);
        result_.locks.push_back(
            Lock{e.userName, e.computerName, e.disabledTime, 0, e.failureCount});
      }
    }
    for (auto it = open_.begin(); it != open_.end();) {
      if (!lan_.IsDisabled(it->first)) {
        result_.locks[it->second].enabledAt = t;
        MarkLocked(it->first, false);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Kept with the account as well, so an event asks no second table.
  void MarkLocked(const std::string& key, bool locked) {
    const auto it = accounts_.find(key);
    if (it != accounts_.end()) it->second.locked = locked;
  }

  // A failure counts toward its source's block as the PAM module reports
  // it, for any name (window: the reset time; a block: the forgive time).
  void CountTowardBlock(const LogEvent& e) {
    sources_.SetTimes(settings_.service.resetTime, settings_.service.forgiveTime * 60);
    (void)sources_.Expire(e.time);
    service::SourceBlocks::Block b;
    const std::string_view name = e.kind == AuthKind::kInvalidUserFailure ? e.claimed : e.user;
    if (sources_.RecordFailure(e.address, name, e.time, &b)) {
      result_.blockedSources.push_back(std::move(b));
    }
  }

  void Feed(const LogEvent& e) {
    if (e.kind == AuthKind::kInvalidUserFailure || e.kind == AuthKind::kFailure) {
      CountTowardBlock(e);
    }
    if (e.kind == AuthKind::kInvalidUserFailure) {
      result_.madeUpNames += e.repeat;
      bySource_[e.address] += e.repeat;
      return;
    }
    const std::string key = platform::AsciiLowered(e.user);
    const auto account = accounts_.find(key);
    if (account == accounts_.end()) return;  // not protected
    const std::string computer = lanserver::ShortComputerName(e.address);
    const std::string_view user = e.user;
    const bool locked = account->second.locked;
    if (e.kind == AuthKind::kLogon) {
      // The password lock leaves keys open: such a logon went on, and as
      // the host backend does it is no logon entry.
      if (locked && e.byKey && settings_.passwordLock) {
        result_.keyLogonsWhileLocked += e.repeat;
        return;
      }
      // A locked account's owner would have been refused: no logon then.
      if (locked) {
        result_.refusedLogons.push_back(RefusedLogon{std::string(user), computer, e.time});
        return;
      }
      Append(e.time, lanserver::AE_LOGON, user, computer);
      return;
    }
    result_.failures += e.repeat;
    bySource_[e.address] += e.repeat;
    const uint32_t limit = settings_.service.failureLimit;
    Account& a = account->second;
    if (a.pending == 0) pendingAccounts_.push_back(&a);
    const uint32_t counted = RecordCount(a, user);
    for (uint32_t i = 0; i < e.repeat; ++i) {
      if (!locked && limit > 0 && a.pending + counted >= limit) ++result_.guessesPastLimit;
      ++a.pending;
      Append(e.time, lanserver::AE_BADPW, user, computer);
    }
  }

  const ReplaySettings& settings_;
  ReplayResult result_;
  service::SourceBlocks sources_;
  platform::FakeClock clock_;
  lanserver::FakeLanServer lan_;
  service::testing::FakeCheckTimer timer_;
  service::PlatformLogFileOpener opener_;
  service::ActivityLog log_;
  platform::EventSem hevCheck_;
  platform::EventSem hevCommand_;
  EntryFeed feed_;  // before the monitor, which reads it
  service::Monitor monitor_;
  // The protected accounts by lower-case name (the map's nodes stay put).
  std::unordered_map<std::string, Account> accounts_;
  std::vector<Account*> pendingAccounts_;  // those with failures since the last pass
  std::map<std::string, size_t> open_;     // locked accounts: index into result_.locks
  // Failures by source while the replay runs: the addresses are views into
  // the log's text, which outlives the run.
  std::unordered_map<std::string_view, uint64_t> bySource_;
  uint64_t pendingEntries_ = 0;
  bool looked_ = false;
  std::array<uint32_t, 4> seen_{};  // the counters at the last look
  uint32_t nextPass_ = 0;
  uint32_t actSecond_ = 0;
  int actPasses_ = 0;
};

std::string Stamp(uint32_t t) {
  if (t == 0) return "-";
  const time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::vector<std::pair<std::string, uint64_t>> TopSources(const ReplayResult& r, size_t n) {
  std::vector<std::pair<std::string, uint64_t>> all(r.failuresBySource.begin(),
                                                    r.failuresBySource.end());
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  if (all.size() > n) all.resize(n);
  return all;
}

}  // namespace

ReplayResult Replay(const std::vector<LogEvent>& events, const ReplaySettings& settings) {
  auto replayer = std::make_unique<Replayer>(settings);
  // The clock follows the log; lines out of order (merged logs, a clock
  // stepped back) are taken in the order of their times.
  if (std::is_sorted(events.begin(), events.end(),
                     [](const LogEvent& a, const LogEvent& b) { return a.time < b.time; })) {
    return replayer->Run(events);
  }
  std::vector<LogEvent> sorted = events;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LogEvent& a, const LogEvent& b) { return a.time < b.time; });
  return replayer->Run(sorted);
}

std::string ResultTable(const ReplayResult& r) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line,
                "%zu accounts locked, %llu guesses past the limit, %zu owners' logons refused\n",
                r.locks.size(), static_cast<unsigned long long>(r.guessesPastLimit),
                r.refusedLogons.size());
  out += line;
  if (r.keyLogonsWhileLocked != 0) {
    std::snprintf(line, sizeof line,
                  "%llu logons by key while locked (the password lock leaves "
                  "keys open)\n",
                  static_cast<unsigned long long>(r.keyLogonsWhileLocked));
    out += line;
  }
  std::snprintf(line, sizeof line,
                "%llu failures of accounts, %llu for names that are no account, %llu passes\n",
                static_cast<unsigned long long>(r.failures),
                static_cast<unsigned long long>(r.madeUpNames),
                static_cast<unsigned long long>(r.passes));
  out += line;
  if (!r.locks.empty()) {
    out += "\nlocked                 from             failures  at                    released\n";
    for (const Lock& l : r.locks) {
      std::snprintf(line, sizeof line, "%-22s %-16s %8u  %-20s  %s\n", l.user.c_str(),
                    l.computer.c_str(), l.failures, Stamp(l.lockedAt).c_str(),
                    Stamp(l.enabledAt).c_str());
      out += line;
    }
  }
  if (!r.refusedLogons.empty()) {
    out += "\nowner's logon refused  from             at\n";
    for (const RefusedLogon& l : r.refusedLogons) {
      std::snprintf(line, sizeof line, "%-22s %-16s %s\n", l.user.c_str(), l.computer.c_str(),
                    Stamp(l.time).c_str());
      out += line;
    }
  }
  if (!r.blockedSources.empty()) {
    out += "\nblocked source                     accounts  at                    until\n";
    for (const service::SourceBlocks::Block& b : r.blockedSources) {
      std::snprintf(line, sizeof line, "%-34s %8u  %-20s  %s\n", b.group.c_str(), b.accounts,
                    Stamp(b.since).c_str(), Stamp(b.until).c_str());
      out += line;
    }
  }
  const auto top = TopSources(r, 10);
  if (!top.empty()) {
    out += r.blockedSources.empty()
               ? "\nsource (no source is blocked by these settings)   failures\n"
               : "\nsource                                             failures\n";
    for (const auto& [source, n] : top) {
      std::snprintf(line, sizeof line, "%-48s %10llu\n", source.c_str(),
                    static_cast<unsigned long long>(n));
      out += line;
    }
  }
  return out;
}

std::string ResultJson(const ReplayResult& r) {
  json_t* locks = json_array();
  for (const Lock& l : r.locks) {
    json_array_append_new(
        locks, json_pack("{s:s%, s:s%, s:I, s:I, s:o}", "user", l.user.data(), l.user.size(),
                         "computer", l.computer.data(), l.computer.size(), "failures",
                         static_cast<json_int_t>(l.failures), "lockedAt",
                         static_cast<json_int_t>(l.lockedAt), "releasedAt",
                         l.enabledAt == 0 ? json_null() : json_integer(l.enabledAt)));
  }
  json_t* refused = json_array();
  for (const RefusedLogon& l : r.refusedLogons) {
    json_array_append_new(
        refused,
        json_pack("{s:s%, s:s%, s:I}", "user", l.user.data(), l.user.size(), "computer",
                  l.computer.data(), l.computer.size(), "time", static_cast<json_int_t>(l.time)));
  }
  json_t* sources = json_array();
  for (const auto& [source, n] : TopSources(r, r.failuresBySource.size())) {
    json_array_append_new(sources, json_pack("{s:s%, s:I}", "source", source.data(), source.size(),
                                             "failures", static_cast<json_int_t>(n)));
  }
  json_t* blocked = json_array();
  for (const service::SourceBlocks::Block& b : r.blockedSources) {
    json_array_append_new(
        blocked,
        json_pack("{s:s%, s:I, s:I, s:I}", "source", b.group.data(), b.group.size(), "accounts",
                  static_cast<json_int_t>(b.accounts), "blockedAt",
                  static_cast<json_int_t>(b.since), "until", static_cast<json_int_t>(b.until)));
  }
  json_t* doc = json_pack(
      "{s:o, s:I, s:o, s:I, s:I, s:I, s:o, s:o}", "locked", locks, "guessesPastLimit",
      static_cast<json_int_t>(r.guessesPastLimit), "refusedLogons", refused, "keyLogonsWhileLocked",
      static_cast<json_int_t>(r.keyLogonsWhileLocked), "failures",
      static_cast<json_int_t>(r.failures), "madeUpNames", static_cast<json_int_t>(r.madeUpNames),
      "sources", sources, "blockedSources", blocked);
  char* text = json_dumps(doc, JSON_COMPACT | JSON_PRESERVE_ORDER);
  std::string out = text != nullptr ? std::string(text) + "\n" : "";
  std::free(text);
  json_decref(doc);
  return out;
}

}  // namespace gravelock::replay
