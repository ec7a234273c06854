/*
 * Builds a module's path purely as text from the program's own path, then loads that file and
 * looks up one symbol in it. Nothing checks that the file exists before dlopen tries it.
 */
#include "platform/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace gravelock::platform {

std::string ModulePathFor(const std::string& exePath, const std::string& binaryDir,
                          const std::string& builtModule, const std::string& libDir) {
  // The trailing slash stops tree "/b" from matching "/bx/gravemon"; an empty binaryDir would give
  // "/", matching every absolute path, hence the test below.
  const std::string tree = binaryDir + "/";
  if (!binaryDir.empty() && exePath.compare(0, tree.size(), tree) == 0) return builtModule;
  const size_t slash = exePath.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : exePath.substr(0, slash);
  const size_t nameAt = builtModule.rfind('/');
  const std::string name =
      nameAt == std::string::npos ? builtModule : builtModule.substr(nameAt + 1);
  return dir + "/../" + libDir + "/gravelock/" + name;
}

void* LoadModuleEntry(const std::string& path, const char* entry, const std::string& what,
                      std::string* problem) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its message when read, so one call's result is kept.
    const char* why = dlerror();
    if (problem != nullptr) *problem = what + " cannot be loaded: " + (why ? why : path);
    return nullptr;
  }
  void* found = dlsym(module, entry);
  if (found == nullptr && problem != nullptr) *problem = what + " " + path + " has no " + entry;
  return found;
}

std::string RunningProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no NUL, so n sets the string's length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace gravelock::platform
