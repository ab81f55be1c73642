#pragma once

// A Card, or a part of one (card_parts.h), and its stored document (card_document.cpp).

#include "varko/base/document.h"
#include "varko/base/error.h"
#include "varko/card.h"
#include "varko/card_parts.h"

namespace varko {

// The stored document: every field in table order under its stored key.
Document card_to_document(const Card& card);

// The Card, or the part R of one, that a stored document holds, what it lacks at its zero value and
// keys not the part's passed over, or the error of a value that cannot convert to its field.
template <class R = Card>
Expected<R> card_from_document(const bson_t* doc);

// The error of reading a count that is missing or null, where a command needs one: a listing
// reads it as 0.
Error no_count_error();

// The find's projection for part R, each of its stored keys (dotted inside a nested record) with
// 1, to which the server adds "_id".
template <class R>
Document stored_projection();

// The part of a whole card, as a find for R reads it from the card's stored document.
template <class R>
R part_of(const Card& card);

// Appends the known prices to `set`, the "$set" of an update, each under its stored path
// ("prices.eur"): a price that the reply did not give keeps the stored one.
void append_known_prices(bson_t* set, const Prices& prices);

// Appends `entry` to `doc` under `key`, as a point of a stored price history.
void append_price_entry(bson_t* doc, std::string_view key, const PriceEntry& entry);

// Appends the whole prices record to `set` under its stored key ("prices"), as a stored card
// holds it: a price that the reply did not give is 0, as a first insert stores it.
void append_prices_record(bson_t* set, const Prices& prices);

}  // namespace varko
