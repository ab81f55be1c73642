#include "varko/storage/driver.h"

#include <mongoc/mongoc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace varko {
namespace {

// The driver logs to standard error by default; only the program's own fatal lines may go there.
void quiet_log(mongoc_log_level_t, const char*, const char*, void*) {}

// mongoc_init with its mongoc_cleanup. The 1.x driver also starts as it loads and ends at exit
// by itself, the 2.x driver does neither; either starts and ends once, however often called.
class Driver {
 public:
  Driver() {
    // Before the start, which may warn about counters that a killed run left behind.
    mongoc_log_set_handler(quiet_log, nullptr);
    mongoc_init();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() { mongoc_cleanup(); }
};

// A signal that ends the process runs no exit handlers, and the counters would stay behind: a
// later run given the same process id would find them and warn. The driver names them
// "/mongoc-<pid>". Only async-signal-safe work here, so the name is written out by hand.
extern "C" void remove_counters_and_end(int signal_number) {
  char name[32] = "/mongoc-";
  char digits[16];
  int count = 0;
  for (unsigned pid = static_cast<unsigned>(getpid()); count == 0 || pid > 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  char* end = name + sizeof "/mongoc-" - 1;
  while (count > 0) *end++ = digits[--count];
  *end = '\0';
  shm_unlink(name);
  // The handler was reset to the default as it ran: the signal, delivered on return, ends the
  // process as it would have.
  raise(signal_number);
}

}  // namespace

void start_driver() {
  static Driver driver;
}

void remove_driver_counters_on_signals() {
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
    struct sigaction current {};
    // A signal ignored from the start (nohup) stays ignored.
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_counters_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace varko
