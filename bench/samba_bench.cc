// The Samba backend's event reader, with its goal and MISSED where missed:
// Samba's JSON authentication events per second through the parser
// (simdjson), against a bare split of the same text into lines, on a
// controller's real mix: for each authentication the journal holds the
// debug header, the human-readable line and the JSON object, the JSON
// lines taken from a controller (lanserver/samba/testdata). Goal: at least
// 100,000 JSON events a second, far above what a domain's controllers
// write at their busiest; the ratio to the line split is shown for scale.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lanserver/samba/samba_event.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAuthentications = 200000;
constexpr double kGoalEventsPerSecond = 100000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Reps() {
  const char* env = std::getenv("GRAVELOCK_BENCH_REPS");
  const int n = env == nullptr ? 5 : std::atoi(env);
  return n < 1 ? 1 : n;
}

}  // namespace

int main() {
  std::ifstream in(std::string(GRAVELOCK_SOURCE_DIR) +
                   "/lanserver/samba/testdata/dc1_auth_events.jsonl");
  std::vector<std::string> json;
  for (std::string line; std::getline(in, line);) json.push_back("  " + line);
  if (json.empty()) {
    std::printf("samba_bench: no captured events  MISSED\n");
    return 1;
  }
  std::string text;
  for (int i = 0; i < kAuthentications; ++i) {
    text +=
        "[2027/01/01 05:14:58.123649,  2] ../../auth/auth_log.c:647"
        "(log_authentication_event_human_readable)\n";
    text +=
        "  Auth: [SMB2,NTLMSSP] user [GRAVELOCK]\\[dave] at [Fri, 01 Jan 2027 05:14:58.123620 "
        "UTC] with [NTLMv2] status [NT_STATUS_WRONG_PASSWORD] workstation [VM] remote host "
        "[ipv4:10.247.24.2:36144] mapped to [GRAVELOCK]\\[dave]. local host "
        "[ipv4:10.247.24.1:445]\n";
    text += json[static_cast<size_t>(i) % json.size()] + "\n";
  }
  const auto lines = [&](auto&& each) {
    size_t at = 0;
    while (at < text.size()) {
      const char* nl =
          static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
      const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
      each(std::string_view(text.data() + at, end - at));
      at = end + 1;
    }
  };
  std::vector<double> split, parse;
  size_t events = 0;
  for (int r = 0; r < Reps(); ++r) {
    size_t count = 0;
    auto start = Clock::now();
    lines([&](std::string_view l) { count += l.empty() ? 0 : 1; });
    split.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    events = 0;
    start = Clock::now();
    lines([&](std::string_view l) {
      if (gravelock::lanserver::samba::ParseSambaEvent(l).kind !=
          gravelock::lanserver::samba::EventKind::kNone) {
        ++events;
      }
    });
    parse.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (count != 3u * kAuthentications) std::printf("line split miscounted: %zu\n", count);
  }
  const double perSecond = kAuthentications / Median(parse);
  std::printf("samba events: %d authentications (%zu lines), %zu events taken\n", kAuthentications,
              3u * static_cast<size_t>(kAuthentications), events);
  std::printf(
      "JSON parser: %.0f events/s (goal at least %.0f)%s; %.1fx the bare line split "
      "(%.0f lines/s, for scale)\n",
      perSecond, kGoalEventsPerSecond, perSecond >= kGoalEventsPerSecond ? "" : "  MISSED",
      Median(parse) / Median(split), 3.0 * kAuthentications / Median(split));
  return 0;
}
