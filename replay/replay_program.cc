// Reading the command line, the log and the settings, then the replay and
// its report.
#include "replay/replay_program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lanserver/settings.h"
#include "replay/replay_log.h"
#include "replay/replay_run.h"
#include "service/options.h"

namespace gravelock::replay {
namespace {

constexpr const char* kUsage =
    "Usage: gravereplay [--json] [--year YYYY] [--settings FILE] [--log FILE]\n"
    "                   [gravemon options] LOG\n"
    "Reads a text auth log or a journal export (journalctl -o export; - for\n"
    "standard input) and prints what the Gravelock service would have done with\n"
    "it: the accounts locked and when, the guesses past the limit, the owners'\n"
    "logons refused, the sources. The gravemon options (/E= /W= /F= /R= /N) give\n"
    "its settings; the settings file gives act_at_once and never_lock. --log keeps\n"
    "the activity log the service would have written.\n";

bool ReadAll(const std::string& path, std::string* text) {
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool ok = std::ferror(f) == 0;
  if (f != stdin) std::fclose(f);
  return ok;
}

int ThisYear() {
  const time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

int RunReplayProgram(int argc, char** argv) {
  bool json = false;
  int year = ThisYear();
  std::string settingsPath = lanserver::SettingsPath();
  std::vector<const char*> options{"gravemon"};
  std::string log;
  ReplaySettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--year" && i + 1 < argc - 1) {
      year = std::atoi(argv[++i]);
    } else if (a == "--settings" && i + 1 < argc - 1) {
      settingsPath = argv[++i];
    } else if (a == "--log" && i + 1 < argc - 1) {
      settings.logPath = argv[++i];
    } else if (i == argc - 1) {
      log = a;
    } else if (a.size() > 1 && (a[0] == '/' || a[0] == '-')) {
      options.push_back(argv[i]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (log.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (service::ParseOptions(static_cast<int>(options.size()), options.data(), &settings.service) !=
      service::OptionsResult::kOk) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  lanserver::Settings file;
  std::string why;
  if (lanserver::LoadSettingsFrom(settingsPath, &file, &why) != 0) {
    std::fprintf(stderr, "gravereplay: %s\n", why.c_str());
    return 1;
  }
  settings.actAtOnce = file.actAtOnce;
  if (file.backend == "host") settings.neverLock = file.host.neverLock;
  std::string text;
  if (!ReadAll(log, &text)) {
    std::fprintf(stderr, "gravereplay: cannot read %s: %s\n", log.c_str(), std::strerror(errno));
    return 1;
  }
  ReadFigures figures;
  const std::vector<LogEvent> events = ReadAuthEvents(text, year, &figures);
  const ReplayResult result = Replay(events, settings);
  if (json) {
    std::fputs(ResultJson(result).c_str(), stdout);
  } else {
    std::printf("%llu lines, %llu sshd events (%llu without a time, left out)\n",
                static_cast<unsigned long long>(figures.lines),
                static_cast<unsigned long long>(figures.events),
                static_cast<unsigned long long>(figures.undated));
    std::fputs(ResultTable(result).c_str(), stdout);
  }
  return 0;
}

}  // namespace gravelock::replay
