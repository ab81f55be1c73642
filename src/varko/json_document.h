#pragma once

// JSON values of a reply as BSON values of the same kinds, for the lists of the card record whose
// elements keep the kind that the card service gave them.

#include <bson/bson.h>
#include <simdjson.h>

#include <cstddef>
#include <string_view>

namespace varko {

// What decoding a value of a reply gives: false where the reply is malformed, and decoding stops.
using Decoded = bool;

// Deepest nesting of arrays and objects inside a list of any, the list itself being 1: with the
// card document around it, the 100 levels that the database stores. The reader does not bound the
// depth, and the conversion must not overflow the stack: a list nested deeper is dropped with its
// member, and decoding goes on.
inline constexpr int kMaxNesting = 99;

// The bytes that decoding has put into a record so far, against `limit`: a floor of its stored
// document's size (repeated members count each time), so that decoding stops once the record is
// sure to pass the limit, and holds little more than that meanwhile.
struct SizeBudget {
  size_t limit;
  size_t taken = 0;
  bool passed = false;

  // False once the limit is passed: decoding stops.
  bool take(size_t bytes) {
    taken += bytes;
    passed = passed || taken > limit;
    return !passed;
  }
};

// The bytes of a document element under `key` whose value takes `value` bytes: its type, its key
// with the closing NUL, and the value.
constexpr size_t element_size(std::string_view key, size_t value) {
  return 1 + key.size() + 1 + value;
}

// The bytes of a string value: its length, the text and its closing NUL.
constexpr size_t string_size(std::string_view text) {
  return 4 + text.size() + 1;
}

// Appends the elements of `items` to `array` under "0", "1", ...; `depth` is the nesting of `array`
// itself. Numbers become doubles; texts and member names read a lone surrogate escape as U+FFFD
// (json_text.h), and a value that cannot be held otherwise (1e400) keeps its place as null. False
// where the reply is malformed, with `too_deep` set where a value nests past kMaxNesting, and with
// `budget` passed where the elements take it all.
Decoded append_json_array(bson_t* array, simdjson::ondemand::array items, int depth, bool& too_deep,
                          SizeBudget& budget);

}  // namespace varko
