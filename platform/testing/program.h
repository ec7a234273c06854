// Runs programs (the tools, the service, domainctl) as child processes in tests:
// chosen arguments and environment, standard output captured whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace gravelock::platform {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProgramResult {
  int exitCode = -1;  // -1: could not be run, or ended by a signal
  std::string out;    // standard output, byte for byte
  std::string err;    // standard error
};

// Runs path with args (argv[1]...) and the test's environment plus env
// (which overrides), with standard input from /dev/null, and waits for it.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const Environment& env);

// A program left running in the background (the service), its standard
// output and error going to outFile. Ended with Stop (SIGTERM, then
// SIGKILL after a deadline) unless it has ended by itself.
class BackgroundProgram {
 public:
  BackgroundProgram() = default;
  ~BackgroundProgram() { Stop(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool Start(const std::string& path, const std::vector<std::string>& args, const Environment& env,
             const std::string& outFile);
  // True once the program has ended (its exit code in *exitCode), waiting
  // at most timeoutMs.
  bool WaitForExit(int timeoutMs, int* exitCode = nullptr);
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace gravelock::platform
