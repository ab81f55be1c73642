#pragma once

// The numbers of stored cards as the server reads them for a command, whatever number type another
// program stored them in (a count as a double or a Decimal128, a price as text): aggregation
// expressions, so that a query and a pipeline ask the same. A type is told by where it sorts among
// the types (between null and the first text: a number), which every server has; "$type" and
// "$isNumber" are not on every server, and "$convert" of an empty array fails on some.

#include <bson/bson.h>

#include <cstdint>
#include <optional>

#include "varko/base/document.h"

namespace varko {

// The card's euro price as a double: 0 where it is missing, null or no number.
Document price_as_double();

// The card's count as a double: 0 where it is missing, null or no number.
Document count_as_double();

// True when the card's price and count can be summed as they stand: a price that is a number, or
// missing or null (counted as 0, as the listings show it), and a count that is a whole number
// within the 64-bit range, whatever number type holds it.
Document summable_numbers();

// Appends to `filter` the condition that the card's count is a whole number within the 64-bit
// range (a 32- or 64-bit integer, or a double or Decimal128 without a fraction) and below `below`.
void append_whole_count(bson_t* filter, int64_t below);

}  // namespace varko
