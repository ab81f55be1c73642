#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varko {

// An error as a value: the text shown to the user, and where it came from so that callers can
// tell one kind of failure from another (the duplicate-key test reads domain and code).
struct Error {
  std::string message;
  uint32_t domain = 0;  // the database client's error domain; 0 for the program's own errors
  uint32_t code = 0;
};

// Absent on success.
using MaybeError = std::optional<Error>;

}  // namespace varko
