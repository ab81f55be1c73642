#pragma once

// The parts of a stored card that a command reads, whose fields alone the server sends, their
// keys taken from the card's table of fields (card_fields.h).

#include <cstdint>

#include "varko/base/text.h"

namespace varko {

// `cards`: a line per card.
struct CardLine {
  Text Name;
  Text Set;
  double Eur = 0.0;
};

// `set`: the heading and a line per card.
struct SetLine {
  Text SetName;
  int64_t VarkoCount = 0;
  int64_t CollectorNumber = 0;
  Text Name;
  double Eur = 0.0;
};

// `update`: the card's id, what its path is made of, what its progress line prints, and whether
// its stored prices are a document whose members a refresh can set.
struct RefreshTarget {
  Text ID;
  Text Set;
  int64_t CollectorNumber = 0;
  Text Lang;
  Text Name;
  Text SetName;
  bool PricesRecord = false;
};

// `add` of a card held already: the count line.
struct HeldCount {
  int64_t VarkoCount = 0;
  Text Name;
};

// `sets`: what the server sums for a card, read only to tell why it cannot.
struct CardSum {
  double Eur = 0.0;
  int64_t VarkoCount = 0;
};

}  // namespace varko
