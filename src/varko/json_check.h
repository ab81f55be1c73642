#pragma once

// Whether a JSON value read with simdjson's On-Demand reader, which checks only what it visits, is
// well-formed throughout.

#include <simdjson.h>

namespace varko {

// What to make of valid JSON that the reader cannot hold (1e400, a lone surrogate escape), which
// it refuses in the same words as malformed JSON.
enum class Unholdable {
  WellFormed,  // valid JSON is well-formed, held or not: told apart by the grammar alone
  Refused,     // only what the reader can hold is well-formed
};

// Whether `value` (or `object`) is well-formed, every value inside it visited. Iterative, with one
// iterator per open array or object: a reply may nest as deep as it is long.
bool is_well_formed(simdjson::ondemand::value value, Unholdable unholdable);
bool is_well_formed(simdjson::ondemand::object object, Unholdable unholdable);

// Makes `parser` take a text of `length` bytes nested as deep as such a text can go (half its
// length), which the checks above descend to; false when it cannot allocate that.
bool fit_parser(simdjson::ondemand::parser& parser, size_t length);

}  // namespace varko
