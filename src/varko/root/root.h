#pragma once

#include <string>
#include <vector>

namespace varko {

// Looks each card path up and adds the card to the collection, or raises its count when it is
// held already.
void Add(const std::vector<std::string>& cards);

// Lists every card: name, set code and euro price, by collector number.
void Cards();

// Lists the sets with their euro value and number of copies.
void Sets();

// Lists the cards of one set, by collector number, with their counts.
void ShowSet(const std::string& setname);

// Looks every stored card up again and records its current prices.
void Update();

}  // namespace varko
