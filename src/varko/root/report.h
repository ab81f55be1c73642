#pragma once

// The report lines and messages of the commands, as pure functions of what was read. Texts from
// outside (names, set codes, set names) come out terminal-safe.

#include <string>
#include <string_view>

#include "varko/card.h"
#include "varko/card_parts.h"

namespace varko {

// `cards`: "Name (set) 1.50\n".
std::string card_line(const CardLine& card);

// `set`: the heading, the card's set name and a newline.
std::string set_heading(const SetLine& card);

// `set`: "2x 7 Name 0.30\n".
std::string set_card_line(const SetLine& card);

// `sets`: "* Set name (12.50 Eur) 4\n".
std::string set_summary_line(std::string_view name, double value, double count);

// `update`: "Updating (1/3): Name (Set name)...\n".
std::string progress_line(size_t index, size_t total, const RefreshTarget& card);

// `add`: "\"Name\" (1.50 Eur) added to Collection."
std::string added_message(const Card& card);

// `add` of a card held already: "Updating Card \"Name\" amount to 3", with the stored count.
std::string count_message(const HeldCount& card);

// `add` of a card held as many times as a count can tell.
std::string count_at_limit_message(const HeldCount& card);

// `add` of a card held with a stored count that cannot be read as one (`why`), which stays as it
// is.
std::string count_unreadable_message(std::string_view id, std::string_view why);

// `set` with a code that no stored card has.
std::string no_set_message(std::string_view set);

// The card path under which a stored card is looked up again.
std::string lookup_path(const RefreshTarget& card);

}  // namespace varko
