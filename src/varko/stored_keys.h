#pragma once

// The keys that Varko sends to the store, each taken from the table of fields (card_fields.h), so
// that a key is written once and a misspelt member does not compile; and, beside them, the few
// names that are no field of the card: the aggregation's own keys and the index names.

#include <string>
#include <string_view>

#include "varko/card_fields.h"

namespace varko::keys {

// The stored key of a field: keys::of<&Card::CollectorNumber> is "collectornumber".
template <auto Member>
inline constexpr std::string_view of = fields::stored_key(Member);

// The dotted path of a field of a nested record, as filters, projections and updates name it:
// path<&Card::Prices, &Prices::Eur>() is "prices.eur".
template <auto Record, auto Nested>
std::string path() {
  return std::string(of<Record>) + "." + std::string(of<Nested>);
}

// The field path that an aggregation expression reads: "$setname", "$prices.eur".
template <auto Member>
std::string field_path() {
  return "$" + std::string(of<Member>);
}
template <auto Record, auto Nested>
std::string field_path() {
  return "$" + path<Record, Nested>();
}

// The keys of the per-set sums that `sets` asks the server for: the group's key is the server's
// own "_id"; the last names a card that the sums could not take.
inline constexpr std::string_view kGroup = "_id";
inline constexpr std::string_view kSetValue = "value";
inline constexpr std::string_view kSetCount = "count";
inline constexpr std::string_view kUnsummable = "unsummable";

}  // namespace varko::keys
