#pragma once

// A Card, or a part of one (card_parts.h), and its stored document (card_document.cpp).

#include "varko/base/document.h"
#include "varko/base/error.h"
#include "varko/card.h"
#include "varko/card_parts.h"

namespace varko {

// The stored document: every field in table order under its stored key.
Document card_to_document(const Card& card);

// Fills `card`, a record fresh from its default constructor, from a stored document: what the
// document lacks keeps its zero value. A value that cannot convert to its field fails the read.
[[nodiscard]] MaybeError card_from_document(const bson_t* doc, Card& card);

// Fills `part`, fresh from its default constructor, from a stored document, as
// card_from_document fills a whole card; keys that are not the part's are passed over.
template <class R>
[[nodiscard]] MaybeError card_from_document(const bson_t* doc, R& part);

// The find's projection for part R: each of its stored keys (dotted inside a nested record)
// with 1. The server adds "_id" to every projection.
template <class R>
Document stored_projection();

// The part of a whole card, as a find for R reads it from the card's stored document.
template <class R>
R part_of(const Card& card);

// Appends the known prices to `set`, the "$set" of an update, each under its stored path
// ("prices.eur"): a price that the reply did not give keeps the stored one.
void append_known_prices(bson_t* set, const Prices& prices);

}  // namespace varko
