// A program's modules: shared objects it loads with dlopen only when a
// setting asks for what they do, so a process that does not need their
// libraries never maps them.
#pragma once

#include <string>

namespace gravelock::platform {

// For the program at exePath: the build's own module (builtModule) when
// the program lies inside the build tree binaryDir, else
// <exe dir>/../<libDir>/gravelock/<the module's file name>, where the
// packages install it.
std::string ModulePathFor(const std::string& exePath, const std::string& binaryDir,
                          const std::string& builtModule, const std::string& libDir);

// Loads the module at path (once; it stays loaded for the process's life)
// and returns its entry, or nullptr with *problem naming what (e.g. "the
// LDAP module") and the loader's reason.
void* LoadModuleEntry(const std::string& path, const char* entry, const std::string& what,
                      std::string* problem);

// The running program's own path (/proc/self/exe), "" when unreadable.
std::string RunningProgramPath();

}  // namespace gravelock::platform
