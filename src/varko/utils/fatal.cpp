/*
 * Builds a log line stamped with local time and ends the process with it, fatal() going through
 * quit() for the write and the exit.
 */
#include "varko/utils/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace varko {

std::string fatal_line(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  // The stamp ends in a space, so back() has a character to read even when the message is empty.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void fatal(std::string_view message, int status) {
  quit(fatal_line(message, std::time(nullptr)), status);
}

void quit(std::string_view text, int status) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace varko
