#pragma once

// The numbers of stored cards as the server reads them for a command, whatever number type another
// program stored them in (a count as a double or a Decimal128, a price as text), by the rule that
// the card's reader keeps: a count is a whole number within the 64-bit range, a price a finite
// number, or missing or null (0). Aggregation expressions, so that a query and a pipeline ask the
// same, built of what every server evaluates: "$type" and "$isNumber" are not on every server,
// and some fail on comparing a value of some types ("$convert" tells those apart).

#include <bson/bson.h>

#include <cstdint>

#include "varko/base/document.h"

namespace varko {

// The card's euro price as a double where it can be read as one, else 0 or null.
Document price_as_double();

// The card's count as a double where it can be read as one, else 0 or null.
Document count_as_double();

// True when the card's price and count can be summed as they stand: a price that is a finite
// number, or missing or null, or in a "prices" that is no document; and a count that is a whole
// number within the 64-bit range, whatever number type holds it.
Document summable_numbers();

// Appends to `filter` the condition that the card's count is a whole number within the 64-bit
// range, whatever number type holds it, and below `below`.
void append_whole_count(bson_t* filter, int64_t below);

}  // namespace varko
