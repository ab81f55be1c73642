#include "varko/storage/stored_numbers.h"

#include <limits>
#include <string>

#include "varko/stored_keys.h"

namespace varko {
namespace {

// {"$lt": [path, ""]}: what sorts before every text, a number, null or a missing value (NaN
// included); a text, a document, an array or a boolean sorts after.
Document below_text(const std::string& path) {
  return Document(BCON_NEW("$lt", "[", BCON_UTF8(path.c_str()), BCON_UTF8(""), "]"));
}

// {"$cond": [below_text(path), path, otherwise]}: the value where it is a number (or null or
// missing), else `otherwise`, so that no operator meets a text, a document or an array (the
// server evaluates every operand, and some fail on such a value). Neither branch can fail.
Document number_or(const std::string& path, double otherwise) {
  return Document(BCON_NEW("$cond", "[", BCON_DOCUMENT(below_text(path).get()),
                           BCON_UTF8(path.c_str()), BCON_DOUBLE(otherwise), "]"));
}

// {"$toDouble": number_or(path, 0)}: null where the value is missing or null, which a "$sum" passes
// over as 0.
Document as_double(const std::string& path) {
  return Document(BCON_NEW("$toDouble", BCON_DOCUMENT(number_or(path, 0).get())));
}

// Appends the conditions of a count that a card may hold to the array `all` of an "$and": a
// number (after null, before text), without a fraction ("$mod" by 1 keeps it in an expression; it
// is NaN for NaN and the infinities), within the 64-bit range (compared with the value as stored:
// as a double, the largest 64-bit integers would be 2^63, past the range).
void append_whole_count(bson_t* all, ArrayKeys& slots) {
  const std::string count = keys::field_path<&Card::VarkoCount>();
  const Document value = number_or(count, 0.5);
  const Document conditions[] = {
      Document(BCON_NEW("$gt", "[", BCON_UTF8(count.c_str()), BCON_NULL, "]")),
      below_text(count),
      Document(BCON_NEW("$eq", "[", "{", "$mod", "[", BCON_DOCUMENT(value.get()), BCON_INT64(1),
                        "]", "}", BCON_INT64(0), "]")),
      Document(BCON_NEW("$gte", "[", BCON_DOCUMENT(value.get()),
                        BCON_INT64(std::numeric_limits<int64_t>::min()), "]")),
      Document(BCON_NEW("$lte", "[", BCON_DOCUMENT(value.get()),
                        BCON_INT64(std::numeric_limits<int64_t>::max()), "]")),
  };
  for (const Document& condition : conditions) {
    std::string_view key = slots.next();
    bson_append_document(all, key.data(), bson_length(key), condition.get());
  }
}

}  // namespace

Document price_as_double() {
  return as_double(keys::field_path<&Card::Prices, &Prices::Eur>());
}

Document count_as_double() {
  return as_double(keys::field_path<&Card::VarkoCount>());
}

Document summable_numbers() {
  // A "prices" that is no document holds no price ("$prices.eur" is missing); one that is an array
  // gives an array, which sorts after text.
  Document all;
  ArrayKeys slots;
  std::string_view key = slots.next();
  bson_append_document(all.get(), key.data(), bson_length(key),
                       below_text(keys::field_path<&Card::Prices, &Prices::Eur>()).get());
  append_whole_count(all.get(), slots);
  return Document(BCON_NEW("$and", BCON_ARRAY(all.get())));
}

void append_whole_count(bson_t* filter, int64_t below) {
  Document all;
  ArrayKeys slots;
  append_whole_count(all.get(), slots);
  const Document value = number_or(keys::field_path<&Card::VarkoCount>(), 0.5);
  const Document under(BCON_NEW("$lt", "[", BCON_DOCUMENT(value.get()), BCON_INT64(below), "]"));
  std::string_view key = slots.next();
  bson_append_document(all.get(), key.data(), bson_length(key), under.get());
  const Document condition(BCON_NEW("$and", BCON_ARRAY(all.get())));
  bson_append_document(filter, "$expr", -1, condition.get());
}

}  // namespace varko
