#include "varko/utils/module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "varko/utils/log.h"

namespace varko {
namespace {

// Where the executable lies, symbolic links resolved: the modules are built and installed beside
// it, and taking the path from the executable keeps a search path from choosing them.
std::filesystem::path executable_directory() {
  std::error_code error;
#if defined(__linux__)
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.parent_path();
#endif
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_entry), &info) != 0 && info.dli_fname != nullptr) {
    std::filesystem::path self = std::filesystem::canonical(info.dli_fname, error);
    if (!error) return self.parent_path();
  }
  return {};
}

std::string last_load_error() {
  const char* message = dlerror();
  return message != nullptr ? message : "unknown error";
}

}  // namespace

void* module_entry(std::string_view file, const char* symbol) {
  std::filesystem::path path = executable_directory() / file;
  // Binding everything now makes a module with a missing library fail here, before any output.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) fatal("cannot load a command module: " + last_load_error());
  void* entry = dlsym(module, symbol);
  if (entry == nullptr) fatal("cannot load a command module: " + last_load_error());
  return entry;
}

}  // namespace varko
