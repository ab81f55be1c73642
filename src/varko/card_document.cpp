// The stored form of a Card: one document, every field in table order under its stored key.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "varko/base/numbers.h"
#include "varko/card_document.h"
#include "varko/card_fields.h"

namespace varko {
namespace {

using fields::Field;
using fields::Table;

template <class R>
void append_record(bson_t* doc, const R& record);
template <fields::Record R>
void append_value(bson_t* doc, std::string_view key, const R& v);

void append_value(bson_t* doc, std::string_view key, const Text& v) {
  bson_append_utf8(doc, key.data(), bson_length(key), v.data(), bson_length(v));
}
void append_value(bson_t* doc, std::string_view key, bool v) {
  bson_append_bool(doc, key.data(), bson_length(key), v);
}
void append_value(bson_t* doc, std::string_view key, int64_t v) {
  bson_append_int64(doc, key.data(), bson_length(key), v);
}
void append_value(bson_t* doc, std::string_view key, double v) {
  bson_append_double(doc, key.data(), bson_length(key), v);
}
void append_value(bson_t* doc, std::string_view key, Timestamp v) {
  bson_append_date_time(doc, key.data(), bson_length(key), v.time_since_epoch().count());
}
void append_value(bson_t* doc, std::string_view key, const AnyList& v) {
  if (!v) {
    bson_append_null(doc, key.data(), bson_length(key));
    return;
  }
  bson_append_array(doc, key.data(), bson_length(key), v->get());
}

// Lists: absent as null, present as an array (empty or not).
template <class T>
void append_value(bson_t* doc, std::string_view key, const std::optional<std::vector<T>>& v) {
  if (!v) {
    bson_append_null(doc, key.data(), bson_length(key));
    return;
  }
  // Built apart and copied in: the 2.x driver deprecates writing an array in place.
  Document array;
  ArrayKeys keys;
  for (const T& element : *v) append_value(array.get(), keys.next(), element);
  bson_append_array(doc, key.data(), bson_length(key), array.get());
}

template <fields::Record R>
void append_value(bson_t* doc, std::string_view key, const R& v) {
  bson_t child;
  bson_append_document_begin(doc, key.data(), bson_length(key), &child);
  append_record(&child, v);
  bson_append_document_end(doc, &child);
}

template <class R>
void append_record(bson_t* doc, const R& record) {
  for (const Field<R>& field : Table<R>::rows) {
    std::visit([&](auto member) { append_value(doc, field.stored, record.*member); }, field.member);
  }
}

// libbson's iterator stops at a corrupt element as if the document ended there, and bson_validate
// misses some corruption after a string that is not UTF-8, so every level must be seen to end at
// its end. The reader checks the levels it walks as it goes; what it copies whole or skips is
// walked here. The bound, twice the 100 levels that the database stores, keeps the recursion
// shallow.
constexpr int kMaxStoredNesting = 200;

bool well_formed_value(const bson_iter_t* it, int depth);

bool well_formed(const bson_t* doc, int depth) {
  bson_iter_t it;
  if (depth > kMaxStoredNesting || !bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    if (!well_formed_value(&it, depth + 1)) return false;
  }
  return it.err_off == 0;
}

// The element's document or array, at `depth`, checked whole; other values need no walk.
bool well_formed_value(const bson_iter_t* it, int depth) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it) && !BSON_ITER_HOLDS_ARRAY(it)) return true;
  bson_t child;
  return nested_view(it, &child) && well_formed(&child, depth);
}

// Steps into the embedded document or array at `it`. Unlike bson_iter_recurse, it also checks the
// level's closing byte, as bson_init_static does: a level that does not end in its NUL is corrupt.
bool recurse(const bson_iter_t* it, bson_iter_t* child) {
  bson_t level;
  return nested_view(it, &level) && bson_iter_init(child, &level);
}

Error corrupt_document() {
  return Error{"error decoding card: the document is corrupt"};
}

// Reading back ------------------------------------------------------------------------------

Error read_error(std::string_view key, std::string_view why) {
  return Error{"error decoding key " + std::string(key) + ": " + std::string(why)};
}

template <class R>
MaybeError read_record(bson_iter_t* iter, R& record);
template <fields::Record R>
MaybeError read_value(const bson_iter_t* it, std::string_view key, R& out);

MaybeError read_value(const bson_iter_t* it, std::string_view key, Text& out) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return read_error(key, "expected a string");
  uint32_t length = 0;
  const char* text = bson_iter_utf8(it, &length);
  out.assign(std::string_view(text, length));
  return std::nullopt;
}
MaybeError read_value(const bson_iter_t* it, std::string_view key, bool& out) {
  if (!BSON_ITER_HOLDS_BOOL(it)) return read_error(key, "expected a boolean");
  out = bson_iter_bool(it);
  return std::nullopt;
}
// A Decimal128 as another program may store a number. libbson converts it to text alone: the
// text of a whole number within the 64-bit range is read exactly, any other as the double nearest
// to it (an infinity past the double range), through the C locale's decimal point.
std::string decimal_text(const bson_iter_t* it) {
  bson_decimal128_t value;
  bson_iter_decimal128(it, &value);
  char text[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&value, text);
  return text;
}

double decimal_as_double(const std::string& text) {
  return c_double(text).value_or(std::numeric_limits<double>::quiet_NaN());
}

// What a stored number must be to fill a field, in the words of the error that names the card
// when it is not: an integer is a whole number within the 64-bit range, a double a finite number.
constexpr std::string_view kNotAnInteger = "expected an integer";
constexpr std::string_view kFraction = "a number with a fraction cannot be read as an integer";
constexpr std::string_view kPastInt64 =
    "a number past the 64-bit range cannot be read as an integer";
constexpr std::string_view kNotANumber = "expected a number";
constexpr std::string_view kNotFinite = "expected a finite number";

MaybeError read_integer(double value, std::string_view key, int64_t& out) {
  if (std::optional<int64_t> whole = whole_int64(value)) {
    out = *whole;
    return std::nullopt;
  }
  if (std::isnan(value)) return read_error(key, kNotAnInteger);
  // Past 2^53 every double is whole, and so are the infinities.
  return read_error(key, std::trunc(value) == value ? kPastInt64 : kFraction);
}

MaybeError read_finite(double value, std::string_view key, double& out) {
  if (std::isnan(value)) return read_error(key, kNotANumber);
  if (std::isinf(value)) return read_error(key, kNotFinite);
  out = value;
  return std::nullopt;
}

// Integers from 32- and 64-bit integers, and from doubles and Decimal128 values without a
// fraction.
MaybeError read_value(const bson_iter_t* it, std::string_view key, int64_t& out) {
  if (BSON_ITER_HOLDS_INT32(it) || BSON_ITER_HOLDS_INT64(it)) {
    out = bson_iter_as_int64(it);
    return std::nullopt;
  }
  if (BSON_ITER_HOLDS_DOUBLE(it)) return read_integer(bson_iter_double(it), key, out);
  if (BSON_ITER_HOLDS_DECIMAL128(it)) {
    const std::string text = decimal_text(it);
    int64_t whole = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (ec == std::errc() && end == text.data() + text.size()) {
      out = whole;
      return std::nullopt;
    }
    return read_integer(decimal_as_double(text), key, out);
  }
  return read_error(key, kNotAnInteger);
}
MaybeError read_value(const bson_iter_t* it, std::string_view key, double& out) {
  if (BSON_ITER_HOLDS_INT32(it) || BSON_ITER_HOLDS_INT64(it)) {
    out = bson_iter_as_double(it);
    return std::nullopt;
  }
  if (BSON_ITER_HOLDS_DOUBLE(it)) return read_finite(bson_iter_double(it), key, out);
  if (BSON_ITER_HOLDS_DECIMAL128(it))
    return read_finite(decimal_as_double(decimal_text(it)), key, out);
  return read_error(key, kNotANumber);
}
MaybeError read_value(const bson_iter_t* it, std::string_view key, Timestamp& out) {
  if (!BSON_ITER_HOLDS_DATE_TIME(it)) return read_error(key, "expected a UTC date-time");
  out = Timestamp(std::chrono::milliseconds(bson_iter_date_time(it)));
  return std::nullopt;
}
MaybeError read_value(const bson_iter_t* it, std::string_view key, AnyList& out) {
  if (!BSON_ITER_HOLDS_ARRAY(it)) return read_error(key, "expected an array");
  bson_t array;
  if (!nested_view(it, &array) || !well_formed(&array, 2)) {
    return read_error(key, "the array is corrupt");
  }
  out = Document(bson_copy(&array));
  return std::nullopt;
}

template <class T>
MaybeError read_value(const bson_iter_t* it, std::string_view key,
                      std::optional<std::vector<T>>& out) {
  bson_iter_t child;
  if (!BSON_ITER_HOLDS_ARRAY(it)) return read_error(key, "expected an array");
  if (!recurse(it, &child)) return read_error(key, "the array is corrupt");
  std::vector<T> list;
  while (bson_iter_next(&child)) {
    T element{};
    if (!BSON_ITER_HOLDS_NULL(&child)) {
      if (auto error = read_value(&child, key, element)) return error;
    }
    list.push_back(std::move(element));
  }
  if (child.err_off != 0) return read_error(key, "the array is corrupt");
  out = std::move(list);
  return std::nullopt;
}

template <fields::Record R>
MaybeError read_value(const bson_iter_t* it, std::string_view key, R& out) {
  bson_iter_t child;
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return read_error(key, "expected an embedded document");
  if (!recurse(it, &child)) return corrupt_document();
  out = R{};
  return read_record(&child, out);
}

// A part taken from a nested record: the value under `inner` in the embedded document at `it`;
// its other keys are passed over. A record that is no document (text, an array) holds no value.
template <class T>
MaybeError read_within(const bson_iter_t* it, std::string_view inner, T& out) {
  bson_iter_t child;
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return std::nullopt;
  if (!recurse(it, &child)) return corrupt_document();
  while (bson_iter_next(&child)) {
    if (std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)) != inner) {
      if (!well_formed_value(&child, 2)) return corrupt_document();
      continue;
    }
    if (BSON_ITER_HOLDS_NULL(&child)) {
      out = T{};
      continue;
    }
    if (MaybeError error = read_value(&child, inner, out)) return error;
  }
  if (child.err_off != 0) return corrupt_document();
  return std::nullopt;
}

template <class R>
const Field<R>* field_for_key(std::string_view key, size_t& next) {
  // Stored documents come in table order, so the row after the last match is tried first.
  const auto& rows = Table<R>::rows;
  if (next < rows.size() && rows[next].stored == key) return &rows[next++];
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].stored == key) {
      next = i + 1;
      return &rows[i];
    }
  }
  return nullptr;
}

// Each key fills the field of the same stored name; unknown keys are skipped, missing ones leave
// the zero value, and null resets the field (a list becomes absent).
template <class R>
MaybeError read_record(bson_iter_t* iter, R& record) {
  size_t next = 0;
  while (bson_iter_next(iter)) {
    std::string_view key(bson_iter_key(iter), bson_iter_key_len(iter));
    const Field<R>* field = field_for_key<R>(key, next);
    if (!field) {
      if (!well_formed_value(iter, 2)) return corrupt_document();
      continue;
    }
    MaybeError error = std::visit(
        [&](auto member) -> MaybeError {
          auto& target = record.*member;
          if constexpr (std::is_same_v<std::remove_reference_t<decltype(target)>, bool>) {
            if (field->is_document) {
              target = BSON_ITER_HOLDS_DOCUMENT(iter);
              return well_formed_value(iter, 2) ? MaybeError() : corrupt_document();
            }
          }
          if (BSON_ITER_HOLDS_NULL(iter)) {
            target = std::remove_reference_t<decltype(target)>{};
            return std::nullopt;
          }
          if (!field->within.empty()) return read_within(iter, field->within, target);
          return read_value(iter, key, target);
        },
        field->member);
    if (error) return error;
  }
  // The iterator stops at a corrupt element as if the level ended there.
  if (iter->err_off != 0) return corrupt_document();
  return std::nullopt;
}

template <class R>
MaybeError read_document(const bson_t* doc, R& record) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, doc)) {
    return corrupt_document();
  }
  return read_record(&iter, record);
}

}  // namespace

Document card_to_document(const Card& card) {
  Document doc;
  append_record(doc.get(), card);
  return doc;
}

Error no_count_error() {
  return read_error(fields::stored_key(&Card::VarkoCount), kNotAnInteger);
}

void append_known_prices(bson_t* set, const Prices& prices) {
  constexpr std::string_view under = fields::stored_key(&Card::Prices);
  for (const auto& row : Table<Prices>::rows) {
    if (!row.known || !(prices.*row.known)) continue;
    std::string path = std::string(under) + "." + std::string(row.stored);
    append_value(set, path, prices.*std::get<double Prices::*>(row.member));
  }
}

void append_price_entry(bson_t* doc, std::string_view key, const PriceEntry& entry) {
  append_value(doc, key, entry);
}

void append_prices_record(bson_t* set, const Prices& prices) {
  append_value(set, fields::stored_key(&Card::Prices), prices);
}

template <class R>
Document stored_projection() {
  Document projection;
  for (const Field<R>& field : Table<R>::rows) {
    std::string path(field.stored);
    if (!field.within.empty()) path.append(".").append(field.within);
    bson_append_int64(projection.get(), path.data(), bson_length(path), 1);
  }
  return projection;
}

template <class R>
Expected<R> card_from_document(const bson_t* doc) {
  R record;
  if (MaybeError error = read_document(doc, record)) return std::move(*error);
  return record;
}

template <class R>
R part_of(const Card& card) {
  // A card's own document holds each field in its own kind: this read cannot fail.
  Expected<R> part = card_from_document<R>(card_to_document(card).get());
  return part ? std::move(*part) : R{};
}

template Document stored_projection<CardLine>();
template Document stored_projection<SetLine>();
template Document stored_projection<RefreshTarget>();
template Document stored_projection<HeldCount>();
template Document stored_projection<CardSum>();
template Expected<Card> card_from_document(const bson_t*);
template Expected<CardLine> card_from_document(const bson_t*);
template Expected<SetLine> card_from_document(const bson_t*);
template Expected<RefreshTarget> card_from_document(const bson_t*);
template Expected<HeldCount> card_from_document(const bson_t*);
template Expected<CardSum> card_from_document(const bson_t*);
template CardLine part_of(const Card&);
template SetLine part_of(const Card&);
template RefreshTarget part_of(const Card&);
template HeldCount part_of(const Card&);

}  // namespace varko
