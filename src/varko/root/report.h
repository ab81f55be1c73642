#pragma once

// The report lines of the commands, as pure functions of what was read.

#include <string>

#include "varko/card.h"

namespace varko {

// `cards`: "Name (set) 1.50\n".
std::string card_line(const Card& card);

// `set`: "2x 7 Name 0.30\n".
std::string set_card_line(const Card& card);

// `sets`: "* Set name (12.50 Eur) 4\n".
std::string set_summary_line(const std::string& name, double value, double count);

// `update`: "Updating (1/3): Name (Set name)...\n".
std::string progress_line(size_t index, size_t total, const Card& card);

// The card path under which a stored card is looked up again.
std::string lookup_path(const Card& card);

}  // namespace varko
