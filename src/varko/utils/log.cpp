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

std::string fatal_line(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void fatal(std::string_view message) {
  std::fflush(stdout);  // what the command reported so far stays ahead of the fatal line
  std::string line = fatal_line(message, std::time(nullptr));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // No disconnection and no further output; exit() still lets the database driver remove the
  // shared-memory counters it made when it loaded, which later runs would otherwise trip over.
  std::exit(1);
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (length >= 0 && static_cast<size_t>(length) < sizeof buffer)
    return std::string(buffer, length);
  std::string big(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  big.resize(static_cast<size_t>(length));
  return big;
}

}  // namespace varko
