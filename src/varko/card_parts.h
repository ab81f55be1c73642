#pragma once

// The parts of a stored card that a command reads. A find for a part asks the server for the
// part's fields alone: a held card costs tens of bytes, and a field that the command does not
// read cannot stop it. Their keys come from the card's table of fields (card_fields.h).

#include <cstdint>

#include "varko/base/document.h"
#include "varko/base/error.h"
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

// `update`: the card's id, what its path is made of, and what its progress line prints.
struct RefreshTarget {
  Text ID;
  Text Set;
  int64_t CollectorNumber = 0;
  Text Lang;
  Text Name;
  Text SetName;
};

// `add` of a card held already: the count line.
struct HeldCount {
  int64_t VarkoCount = 0;
  Text Name;
};

// The find's projection for part R: each of its stored keys (dotted inside a nested record)
// with 1. The server adds "_id" to every projection.
template <class R>
Document stored_projection();

// Fills `part`, fresh from its default constructor, from a stored document, as
// card_from_document fills a whole card; keys that are not the part's are passed over.
template <class R>
[[nodiscard]] MaybeError card_from_document(const bson_t* doc, R& part);

struct Card;

// The part of a whole card, as a find for R reads it from the card's stored document.
template <class R>
R part_of(const Card& card);

}  // namespace varko
