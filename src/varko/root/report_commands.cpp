// The entry points of the commands that only read the collection.

#include "varko/root/commands.h"
#include "varko/root/root.h"

extern "C" {

void varko_cards() {
  varko::Cards();
}

void varko_set(const char* set) {
  varko::ShowSet(set);
}

void varko_sets() {
  varko::Sets();
}
}
