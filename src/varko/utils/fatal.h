#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace varko {

// The fatal log line for `message` at local time `when`: "2024/01/31 18:05:09 message\n".
std::string fatal_line(std::string_view message, std::time_t when);

// Writes the fatal log line to standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace varko
