// Reading the command line, the log and the settings, then the replay and
// its report.
#include "replay/replay_program.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lanserver/settings.h"
#include "protocol/client.h"
#include "protocol/message.h"
#include "replay/replay_log.h"
#include "replay/replay_run.h"
#include "service/options.h"

namespace gravelock::replay {
namespace {

// Builds one ReplaySettings from the command line, the running service and the settings file,
// reads the whole log into memory, replays it and prints a table or JSON. The order of the layers
// matters: the gravemon options are parsed over the defaults, --current overwrites them with the
// service's values, and the options given are then laid on top again. The log's text has to
// outlive the replay, because the events are views into it. The exit code is 2 for a bad command
// line and 1 when the service, the settings or the log cannot be read.
constexpr const char* kUsage =
    "Usage: gravereplay [--json] [--year YYYY] [--settings FILE] [--log FILE]\n"
    "                   [--current [\\\\SERVER]] [gravemon options] LOG\n"
    "Reads a text auth log or a journal export (journalctl -o export; - for\n"
    "standard input) and prints what the Gravelock service would have done with\n"
    "it: the accounts locked and when, the guesses past the limit, the owners'\n"
    "logons refused, the sources. The gravemon options (/E= /W= /F= /R= /N) give\n"
    "its settings (--current: the running service's, which the options given\n"
    "change); the settings file gives act_at_once and never_lock. --log keeps\n"
    "the activity log the service would have written.\n";

// The running service's settings (CMD_GET_SETTINGS) over the pipe, here
// or on server ("\\\\HOST").
bool CurrentSettings(const std::string& server, service::ServiceSettings* s, std::string* why) {
  protocol::ManagementPipe pipe;
  uint32_t rc = protocol::OpenManagementPipe(server + protocol::kPipeName,
                                             protocol::OpenRetry::kConsole, &pipe, why);
  if (rc != 0) {
    // A reason already put into why is kept; the bare error number is only the fallback.
    if (why->empty()) *why = "cannot open the service's pipe (error " + std::to_string(rc) + ")";
    return false;
  }
  protocol::ManagementMessage m;
  m.code = protocol::CMD_GET_SETTINGS;
  size_t bytes = 0;
  rc = protocol::SendManagementMessage(&pipe, m, true);
  if (rc == 0) rc = protocol::ReceiveManagementMessage(&pipe, &m, &bytes);
  protocol::CloseManagementPipe(&pipe);
  // m carried the request out and takes the reply in, so its code could match with nothing
  // received; the byte count and the marker are what tell a settings answer.
  if (rc != 0 || bytes == 0 || m.code != protocol::CMD_GET_SETTINGS ||
      m.value != protocol::SETTINGS_MARKER) {
    *why = "the service did not answer its settings";
    return false;
  }
  protocol::SettingsBlock b;
  protocol::DecodeSettings(m, &b);
  s->failureLimit = b.failureLimit;
  s->watchPeriod = b.watchPeriod;
  s->forgiveTime = b.forgiveTime;
  // The block holds minutes, the service's settings seconds: 30 becomes 1800.
  s->resetTime = b.resetMinutes * 60;
  s->noClearOnLogon = b.noClearOnLogon;
  s->logValidLogons = b.logValidLogons;
  return true;
}

// Whether options hold the gravemon option of letter (either case, after
// '/' or '-'), with a value when it takes one: read as ParseOptions reads
// it.
bool Gives(const std::vector<const char*>& options, char letter, bool withValue) {
  for (size_t i = 1; i < options.size(); ++i) {
    const char* o = options[i];
    if (std::strlen(o) < 2 || std::toupper(static_cast<unsigned char>(o[1])) != letter) continue;
    if (!withValue || std::strchr(o, '=') != nullptr) return true;
  }
  return false;
}

// The options given change what the service runs with: each one given
// wins, also when it gives gravemon's default.
void ApplyGiven(const std::vector<const char*>& options, service::ServiceSettings* s) {
  // Parsed into a fresh struct so that single fields can be copied over s. The outcome can be
  // dropped: RunReplayProgram has already parsed these same options successfully.
  service::ServiceSettings given;
  (void)service::ParseOptions(static_cast<int>(options.size()), options.data(), &given);
  if (Gives(options, 'E', true)) s->failureLimit = given.failureLimit;
  if (Gives(options, 'W', true)) s->watchPeriod = given.watchPeriod;
  if (Gives(options, 'F', true)) s->forgiveTime = given.forgiveTime;
  if (Gives(options, 'R', true)) s->resetTime = given.resetTime;
  // The two switches can only turn a flag on; without them the service's own value stands.
  if (Gives(options, 'N', false)) s->noClearOnLogon = 1;
  if (Gives(options, 'V', false)) s->logValidLogons = 1;
}

bool ReadAll(const std::string& path, std::string* text) {
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror decides, and it must be asked
  // before the file is closed.
  const bool ok = std::ferror(f) == 0;
  if (f != stdin) std::fclose(f);
  return ok;
}

int ThisYear() {
  const time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900, so 124 gives 2024.
  return tm.tm_year + 1900;
}

}  // namespace

int RunReplayProgram(int argc, char** argv) {
  bool json = false;
  int year = ThisYear();
  std::string settingsPath = lanserver::SettingsPath();
  // ParseOptions takes an argv-like array, so the first place is filled with a program name.
  std::vector<const char*> options{"gravemon"};
  std::string log;
  ReplaySettings settings;
  bool current = false;
  std::string server;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--year" && i + 1 < argc - 1) {
      // The guard keeps the last argument for LOG: in "--year 2024 auth.log" argc is 4 and i is 1,
      // so 2 < 3 holds. In "--year auth.log" it fails, and the word falls through to the gravemon
      // options.
      year = std::atoi(argv[++i]);
    } else if (a == "--settings" && i + 1 < argc - 1) {
      settingsPath = argv[++i];
    } else if (a == "--log" && i + 1 < argc - 1) {
      settings.logPath = argv[++i];
    } else if (a == "--current" && i + 1 < argc) {
      current = true;
      // The literal is two backslashes; without them the next argument is left for the loop and
      // the local pipe is used.
      if (i + 1 < argc - 1 && std::strncmp(argv[i + 1], "\\\\", 2) == 0) server = argv[++i];
    } else if (i == argc - 1) {
      // Tested before the dash check below, so that a final "-" means standard input and not an
      // option.
      log = a;
    } else if (a.size() > 1 && (a[0] == '/' || a[0] == '-')) {
      // The argv pointer is kept, not a's, since a is gone after this turn of the loop.
      options.push_back(argv[i]);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Also reached when the last argument was itself an option, as in a line ending in --json.
  if (log.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Done even with --current, so a bad option is refused before the service is asked.
  if (service::ParseOptions(static_cast<int>(options.size()), options.data(), &settings.service) !=
      service::OptionsResult::kOk) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (current) {
    std::string why;
    if (!CurrentSettings(server, &settings.service, &why)) {
      std::fprintf(stderr, "gravereplay: %s\n", why.c_str());
      return 1;
    }
    ApplyGiven(options, &settings.service);
  }
  lanserver::Settings file;
  std::string why;
  if (lanserver::LoadSettingsFrom(settingsPath, &file, &why) != 0) {
    std::fprintf(stderr, "gravereplay: %s\n", why.c_str());
    return 1;
  }
  settings.actAtOnce = file.actAtOnce;
  // For another backend these three keep the values ReplaySettings starts with.
  if (file.backend == "host") {
    settings.neverLock = file.host.neverLock;
    settings.sourceLimit = file.host.sourceLimit;
    settings.sourceAllow = file.host.sourceAllow;
  }
  settings.passwordLock = file.host.lockMethod == "password";
  std::string text;
  if (!ReadAll(log, &text)) {
    std::fprintf(stderr, "gravereplay: cannot read %s: %s\n", log.c_str(), std::strerror(errno));
    return 1;
  }
  ReadFigures figures;
  const std::vector<LogEvent> events = ReadAuthEvents(text, year, &figures);
  const ReplayResult result = Replay(events, settings);
  // The line of counts is printed only with the table, so JSON output stays a single document.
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
