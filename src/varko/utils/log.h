#pragma once

#include <string_view>

namespace varko {

// Writes `message` and a newline to standard output, wrapped in the colour's escape sequence when
// `color` is "red", "green" or "purple" (and NO_COLOR is unset or empty); otherwise uncoloured.
void LogMessage(std::string_view message, std::string_view color);

// Whether a red line has been written: something asked for was not done.
bool red_line_written();

// Writes a report line to standard output as it stands, uncoloured.
void print_report(std::string_view text);

// The green "Varko <version>" line that opens every command.
void print_banner();

}  // namespace varko
