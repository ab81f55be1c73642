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
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void fatal(std::string_view message) {
  std::fflush(stdout);  // what the command reported so far stays ahead of the fatal line
  std::string line = fatal_line(message, std::time(nullptr));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // No disconnection and no further output; exit() still ends the database driver, which removes
  // its shared-memory counters.
  std::exit(1);
}

}  // namespace varko
