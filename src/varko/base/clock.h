#pragma once

#include <chrono>

namespace varko {

// Milliseconds since 1970-01-01 00:00:00 UTC; stored as the database's UTC date-time.
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// A reading of the wall clock.
inline Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace varko
