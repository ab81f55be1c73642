#pragma once

// JSON values of a reply as BSON values of the same kinds, for the lists of the card record whose
// elements keep the kind that the card service gave them.

#include <bson/bson.h>
#include <simdjson.h>

namespace varko {

// Deepest nesting of arrays and objects inside a list of any, the list itself being 1: with the
// card document around it, the 100 levels that the database stores. The reader does not bound the
// depth, and the conversion must not overflow the stack: a list nested deeper is dropped with its
// member, and decoding goes on.
inline constexpr int kMaxNesting = 99;

// Appends the elements of `items` to `array` under "0", "1", ...; `depth` is the nesting of `array`
// itself. Numbers become doubles; a string or number that cannot be held (a lone surrogate escape,
// 1e400) keeps its place as null. False where the reply is malformed, and with `too_deep` set where
// a value nests past kMaxNesting.
bool append_json_array(bson_t* array, simdjson::ondemand::array items, int depth, bool& too_deep);

}  // namespace varko
