#pragma once

// The command modules: each links only the libraries its commands use, and the entry loads just
// the one it runs, so that the usage text and the reports do not pay for loading the rest.

#include <string_view>

namespace varko {

// The address of the C entry point `symbol` in the module `file`, which sits beside the executable.
// A module that cannot be loaded, or that lacks the entry point, ends the process.
void* module_entry(std::string_view file, const char* symbol);

template <class Function>
Function* module_function(std::string_view file, const char* symbol) {
  return reinterpret_cast<Function*>(module_entry(file, symbol));
}

}  // namespace varko
