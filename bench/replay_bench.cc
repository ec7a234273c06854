// gravereplay's speed on a generated day of a busy server's auth log (one
// million lines: three in four no sshd event, a made-up name's failure in
// most of the rest, real accounts' failures and logons, repeated
// messages), in one run: a bare line split (memchr), the project's own
// sshd parser over the same lines (time stamp, tag, message), and the
// whole replay (reading with times, then the service's Monitor over the
// events with the default settings). Lines per second, medians of
// GRAVELOCK_BENCH_REPS repetitions (default 5); goal: the replay within
// 3x of the parser. GRAVELOCK_BENCH_LOG_FILE=PATH also writes the log
// there, to compare gravereplay's answers on it between builds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_service.h"
#include "lanserver/host/auth_log.h"
#include "replay/replay_log.h"
#include "replay/replay_run.h"
#include "service/options.h"

namespace {

using namespace gravelock;

// GRAVELOCK_BENCH_LINES may make the log shorter or longer.
int kLines = 1000000;

std::string MakeLog() {
  std::string log;
  log.reserve(static_cast<size_t>(kLines) * 100);
  char line[256];
  for (int i = 0; i < kLines; ++i) {
    const int second = static_cast<int>(int64_t{i} * 86400 / kLines);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "Jan  %d %02d:%02d:%02d srv01 ", 1 + second / 86400,
                  second / 3600 % 24, second / 60 % 60, second % 60);
    const int kind = i % 100;
    if (kind < 50) {
      std::snprintf(line, sizeof line,
                    "%sCRON[%d]: pam_unix(cron:session): session closed for "
                    "user root\n",
                    stamp, 1000 + i % 5000);
    } else if (kind < 74) {
      std::snprintf(line, sizeof line,
                    "%ssshd[%d]: Connection closed by 10.3.%d.%d port %d "
                    "[preauth]\n",
                    stamp, 2000 + i % 9000, i % 200, i % 250, 1024 + i % 60000);
    } else if (kind < 92) {
      std::snprintf(line, sizeof line,
                    "%ssshd[%d]: Failed password for invalid user admin%d "
                    "from 10.1.%d.%d port 2201 ssh2\n",
                    stamp, 2000 + i % 9000, i % 977, i % 200, i % 250);
    } else if (kind < 97) {
      std::snprintf(line, sizeof line,
                    "%ssshd[%d]: Failed password for user%d from 10.0.%d.%d "
                    "port 50122 ssh2\n",
                    stamp, 2000 + i % 9000, i % 200, i % 7, i % 250);
    } else if (kind < 99) {
      std::snprintf(line, sizeof line,
                    "%ssshd[%d]: Accepted publickey for user%d from "
                    "192.168.%d.%d port 40000 ssh2: ED25519 SHA256:abcdef\n",
                    stamp, 2000 + i % 9000, i % 200, i % 7, i % 250);
    } else {
      std::snprintf(line, sizeof line,
                    "%ssshd[%d]: message repeated 2 times: [ Failed password "
                    "for user%d from 10.2.%d.%d port 1 ssh2]\n",
                    stamp, 2000 + i % 9000, i % 200, i % 7, i % 250);
    }
    log += line;
  }
  return log;
}

// Lines per second of fn over the log.
template <typename Fn>
double LinesPerSecond(Fn fn, uint64_t* check) {
  const uint64_t t0 = bench::NowNs();
  *check = fn();
  const uint64_t t1 = bench::NowNs();
  return kLines / (static_cast<double>(t1 - t0) / 1e9);
}

uint64_t BareSplit(std::string_view log) {
  uint64_t lines = 0;
  size_t at = 0;
  while (at < log.size()) {
    const void* nl = std::memchr(log.data() + at, '\n', log.size() - at);
    if (nl == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(nl) - log.data()) + 1;
    ++lines;
  }
  return lines;
}

uint64_t Parser(std::string_view log) {
  uint64_t events = 0;
  size_t at = 0;
  while (at < log.size()) {
    const void* nl = std::memchr(log.data() + at, '\n', log.size() - at);
    const size_t end =
        nl == nullptr ? log.size() : static_cast<size_t>(static_cast<const char*>(nl) - log.data());
    std::string_view message;
    if (lanserver::SshdMessageOfLine(log.substr(at, end - at), &message)) {
      events += lanserver::ParseSshdMessage(message).kind != lanserver::AuthKind::kNone;
    }
    at = end + 1;
  }
  return events;
}

uint64_t WholeReplay(std::string_view log, const replay::ReplaySettings& settings,
                     replay::ReplayResult* out) {
  replay::ReadFigures figures;
  const std::vector<replay::LogEvent> events = replay::ReadAuthEvents(log, 2027, &figures);
  *out = replay::Replay(events, settings);
  return figures.events;
}

}  // namespace

int main() {
  setenv("TZ", "UTC", 1);
  if (const char* n = std::getenv("GRAVELOCK_BENCH_LINES"); n != nullptr && std::atoi(n) > 0) {
    kLines = std::atoi(n);
  }
  const int reps = bench::Repetitions(5);
  const std::string log = MakeLog();
  if (const char* path = std::getenv("GRAVELOCK_BENCH_LOG_FILE"); path != nullptr) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(log.data(), 1, log.size(), f) != log.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "replay_bench: cannot write %s\n", path);
      return 1;
    }
  }
  const char* argv[] = {"gravemon"};
  replay::ReplaySettings settings;
  if (service::ParseOptions(1, argv, &settings.service) != service::OptionsResult::kOk) return 1;
  std::vector<double> bare, parser, whole;
  uint64_t lines = 0, parsed = 0, replayed = 0;
  replay::ReplayResult result;
  for (int r = 0; r < reps; ++r) {
    bare.push_back(LinesPerSecond([&] { return BareSplit(log); }, &lines));
    parser.push_back(LinesPerSecond([&] { return Parser(log); }, &parsed));
    whole.push_back(LinesPerSecond([&] { return WholeReplay(log, settings, &result); }, &replayed));
  }
  if (lines != static_cast<uint64_t>(kLines) || parsed != replayed) {
    std::fprintf(stderr, "replay_bench: %llu lines, %llu events parsed, %llu replayed\n",
                 static_cast<unsigned long long>(lines), static_cast<unsigned long long>(parsed),
                 static_cast<unsigned long long>(replayed));
    return 1;
  }
  std::printf(
      "replay_bench: %d lines, %llu sshd events, %zu accounts locked, %llu guesses past the "
      "limit, %zu logons refused, %llu passes; medians of %d repetitions\n",
      kLines, static_cast<unsigned long long>(parsed), result.locks.size(),
      static_cast<unsigned long long>(result.guessesPastLimit), result.refusedLogons.size(),
      static_cast<unsigned long long>(result.passes), reps);
  const double b = bench::Median(bare), p = bench::Median(parser), w = bench::Median(whole);
  // Ratios of times: the slower one's lines per second below.
  std::printf("%-44s %10.0f /s   %-18s %10.0f /s   ratio %5.2f (no goal)\n", "sshd parser, lines/s",
              p, "bare line split", b, b / p);
  std::printf("%-44s %10.0f /s   %-18s %10.0f /s   ratio %5.2f (goal <= 3.0)%s\n",
              "whole replay, lines/s", w, "sshd parser", p, p / w, p / w <= 3.0 ? "" : "  MISSED");
  std::printf("%-44s %10.0f /s   %-18s %10.0f /s   ratio %5.2f (no goal)\n",
              "whole replay, lines/s", w, "bare line split", b, b / w);
  return 0;
}
