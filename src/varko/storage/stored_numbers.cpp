#include "varko/storage/stored_numbers.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varko/stored_keys.h"

namespace varko {
namespace {

constexpr double kLargestDouble = std::numeric_limits<double>::max();
constexpr double kPastInt64 = 9223372036854775808.0;  // 2^63
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// An operand of an aggregation expression (a field path, a literal or an expression), held as
// the one value of a document.
class Operand {
 public:
  explicit Operand(Document holder) : holder_(std::move(holder)) {}

  // Appends the operand to `doc` under `key`.
  void append_to(bson_t* doc, std::string_view key) const {
    bson_iter_t it;
    if (bson_iter_init(&it, holder_.get()) && bson_iter_next(&it)) {
      bson_append_iter(doc, key.data(), bson_length(key), &it);
    }
  }

  // The expression as a document of its own; empty for a field path or a literal.
  Document expression() const {
    bson_iter_t it;
    bson_t nested;
    if (!bson_iter_init(&it, holder_.get()) || !bson_iter_next(&it) || !nested_view(&it, &nested)) {
      return Document();
    }
    return Document(bson_copy(&nested));
  }

 private:
  Document holder_;
};

Operand field(const std::string& path) {
  return Operand(Document(BCON_NEW("v", BCON_UTF8(path.c_str()))));
}
Operand text(const char* value) {
  return Operand(Document(BCON_NEW("v", BCON_UTF8(value))));
}
Operand number(double value) {
  return Operand(Document(BCON_NEW("v", BCON_DOUBLE(value))));
}
Operand integer(int64_t value) {
  return Operand(Document(BCON_NEW("v", BCON_INT64(value))));
}
Operand decimal(const std::string& value) {
  bson_decimal128_t parsed;
  bson_decimal128_from_string(value.c_str(), &parsed);
  return Operand(Document(BCON_NEW("v", BCON_DECIMAL128(&parsed))));
}
Operand boolean(bool value) {
  return Operand(Document(BCON_NEW("v", BCON_BOOL(value))));
}
Operand null() {
  return Operand(Document(BCON_NEW("v", BCON_NULL)));
}

// {name: [arguments...]}
Operand op(std::string_view name, const std::vector<Operand>& arguments) {
  Document list;
  ArrayKeys keys;
  for (const Operand& argument : arguments) argument.append_to(list.get(), keys.next());
  Document expression;
  bson_append_array(expression.get(), name.data(), bson_length(name), list.get());
  return Operand(Document(BCON_NEW("v", BCON_DOCUMENT(expression.get()))));
}

// {"$cond": [test, then, otherwise]}: only the branch taken is evaluated, on every server.
Operand cond(Operand test, Operand then, Operand otherwise) {
  return op("$cond", {std::move(test), std::move(then), std::move(otherwise)});
}

// {"$isArray": [value]}. An array is let near no other operator below: mongo-java-server takes it
// for the operator's list of arguments, and some fail on that.
Operand is_array(const Operand& value) {
  return op("$isArray", {value});
}

// The number that `value`, no array, holds as a double (also from text that spells one, a
// boolean or a date), else `otherwise`. It fails on nothing, where comparing a value of some
// types (JavaScript code) with text or a number fails on mongo-java-server, and "$toDouble" of
// MinKey everywhere.
Operand as_double(const Operand& value, const Operand& otherwise) {
  Document conversion;
  value.append_to(conversion.get(), "input");
  bson_append_utf8(conversion.get(), "to", -1, "double", -1);
  otherwise.append_to(conversion.get(), "onError");
  otherwise.append_to(conversion.get(), "onNull");
  return Operand(Document(BCON_NEW("v", "{", "$convert", BCON_DOCUMENT(conversion.get()), "}")));
}

Operand stored_prices() {
  return field(keys::field_path<&Card::Prices>());
}
Operand stored_price() {
  return field(keys::field_path<&Card::Prices, &Prices::Eur>());
}
Operand stored_count() {
  return field(keys::field_path<&Card::VarkoCount>());
}

// True when the price is a finite number, or missing or null, or its record is an array, which
// holds no price.
Operand finite_price() {
  const Operand present = op("$ifNull", {stored_price(), number(0)});
  // Converts, and sorts before text: a number, no text, boolean or date. Past the double range, and
  // NaN: NaN is neither at least the lowest double nor at most the largest, wherever a server sorts
  // it.
  const Operand finite = op("$and", {op("$lt", {stored_price(), text("")}),
                                     op("$gte", {present, number(-kLargestDouble)}),
                                     op("$lte", {present, number(kLargestDouble)})});
  return cond(is_array(stored_prices()), boolean(true),
              cond(is_array(stored_price()), boolean(false),
                   cond(op("$eq", {as_double(present, null()), null()}), boolean(false), finite)));
}

// True when the count is a whole number within the 64-bit range, and below `below` when given.
Operand whole_count(std::optional<int64_t> below) {
  // Within the range: at least -2^63 and below 2^63, compared as stored, which is exact but on
  // mongo-java-server. There a 64-bit integer is compared with another number as 64-bit integers,
  // 2^63 becoming the largest: so the largest integer is not below 2^63, and a double of 2^63
  // equals it. That integer is told apart by being larger than itself less 1; the comparisons
  // with Decimal128 values, slow there, are made only past the doubles' bound.
  const Operand exactly_below = op(
      "$or",
      {op("$lt", {stored_count(), decimal("9223372036854775808")}),
       op("$and", {op("$eq", {stored_count(), decimal(std::to_string(kLargest))}),
                   op("$lt", {op("$subtract", {stored_count(), integer(1)}), stored_count()})})});
  std::vector<Operand> conditions{
      op("$eq", {op("$mod", {stored_count(), integer(1)}), integer(0)}),  // NaN for NaN, infinities
      op("$gte", {stored_count(), number(-kPastInt64)}),
      cond(op("$lt", {stored_count(), number(kPastInt64)}), boolean(true), exactly_below),
  };
  if (below) conditions.push_back(op("$lt", {stored_count(), decimal(std::to_string(*below))}));
  // Converts, and sorts before text (no text, boolean or date): a number, never null.
  return cond(
      is_array(stored_count()), boolean(false),
      cond(op("$eq", {as_double(stored_count(), null()), null()}), boolean(false),
           cond(op("$lt", {stored_count(), text("")}), op("$and", conditions), boolean(false))));
}

}  // namespace

Document price_as_double() {
  return cond(op("$or", {is_array(stored_prices()), is_array(stored_price())}), number(0),
              as_double(stored_price(), number(0)))
      .expression();
}

Document count_as_double() {
  return cond(is_array(stored_count()), number(0), as_double(stored_count(), number(0)))
      .expression();
}

Document summable_numbers() {
  return op("$and", {finite_price(), whole_count(std::nullopt)}).expression();
}

void append_whole_count(bson_t* filter, int64_t below) {
  // Under "$and": mongo-java-server takes no "$cond" as the whole of an "$expr".
  op("$and", {whole_count(below)}).append_to(filter, "$expr");
}

}  // namespace varko
