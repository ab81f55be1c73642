#include "varko/utils/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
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
}

void print_report(std::string_view text) {
  write_out(text);
}

void print_banner() {
  LogMessage("Varko " + std::string(kVersion) + "\n", "green");
}

}  // namespace varko
