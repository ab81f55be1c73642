// The entry points of the commands that look cards up on the card service.

#include <string>
#include <vector>

#include "varko/root/commands.h"
#include "varko/root/root.h"

extern "C" {

void varko_add(const char* const* cards, std::size_t count) {
  varko::Add(std::vector<std::string>(cards, cards + count));
}

void varko_update() {
  varko::Update();
}
}
