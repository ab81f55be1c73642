#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace varko {

// Writes `message` and a newline to standard output, wrapped in the colour's escape sequence when
// `color` is "red", "green" or "purple" (and NO_COLOR is unset or empty); otherwise uncoloured.
void LogMessage(std::string_view message, std::string_view color);

// Writes a report line to standard output as it stands, uncoloured.
void print_report(std::string_view text);

// The green "Varko 0.0.1" line that opens every command.
void print_banner();

// The fatal log line for `message` at local time `when`: "2024/01/31 18:05:09 message\n".
std::string fatal_line(std::string_view message, std::time_t when);

// Writes the fatal log line to standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// `value` with `decimals` digits after the point, as printf's "%.Nf" prints it.
std::string fixed(double value, int decimals);

}  // namespace varko
