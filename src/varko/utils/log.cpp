#include "varko/utils/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "varko/utils/fatal.h"
#include "varko/version.h"

namespace varko {
namespace {

std::string_view escape_for(std::string_view color) {
  if (color == "red") return "\033[31m";
  if (color == "green") return "\033[32m";
  if (color == "purple") return "\033[35m";
  return {};
}

bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

// Flushed at once, so that what a command reported survives a pipe, a file and a signal; a
// command whose output is lost has failed.
void write_out(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fatal(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
}

bool& red_seen() {
  static bool seen = false;
  return seen;
}

}  // namespace

void LogMessage(std::string_view message, std::string_view color) {
  std::string line;
  std::string_view escape = escape_for(color);
  if (!escape.empty() && colour_wanted()) {
    line.append(escape).append(message).append("\033[0m\n");
  } else {
    line.append(message).append("\n");
  }
  write_out(line);
  if (color == "red") red_seen() = true;
}

bool red_line_written() {
  return red_seen();
}

void print_report(std::string_view text) {
  write_out(text);
}

void print_banner() {
  LogMessage("Varko " + std::string(kVersion) + "\n", "green");
}

}  // namespace varko
