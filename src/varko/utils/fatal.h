#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace varko {

// The two ways the program ends before a command has run to its end, both flushing standard
// output first and neither disconnecting (exit() still ends the database driver).

// The fatal log line for `message` at local time `when`: "2024/01/31 18:05:09 message\n".
std::string fatal_line(std::string_view message, std::time_t when);

// Writes the fatal log line for `message` to standard error and ends the process with `status`.
[[noreturn]] void fatal(std::string_view message, int status = 1);

// Writes `text` to standard error as it stands and ends the process with `status`: help and
// version (0), a usage error (1), a connection string that cannot be used (2).
[[noreturn]] void quit(std::string_view text, int status);

}  // namespace varko
