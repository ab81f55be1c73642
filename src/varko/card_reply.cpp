// Decoding the card service's JSON reply into a Card.
//
// Lenient by design: a member of the wrong kind, or a value that cannot be held (1e400), is skipped
// and decoding goes on; a lone surrogate escape in a text is read as U+FFFD, but where it names
// the card (its id, set code or collector number) it is malformed. A malformed spot ends decoding,
// and what was decoded before it stays in the record. Whether the reply is well formed is checked
// whole apart, since the reader skips what it is not asked for.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "varko/base/ascii.h"
#include "varko/base/numbers.h"
#include "varko/card_fields.h"
#include "varko/card_reply.h"
#include "varko/json_check.h"
#include "varko/json_document.h"
#include "varko/json_text.h"

namespace varko {
namespace {

namespace od = simdjson::ondemand;
using fields::Field;
using fields::InReply;
using fields::Table;

// The field a reply member fills: the exact name first, then one that differs only in case.
template <class R>
const Field<R>* field_for_member(std::string_view name) {
  const Field<R>* folded = nullptr;
  for (const auto& row : Table<R>::rows) {
    if (row.reply.empty()) continue;
    if (row.reply == name) return &row;
    if (!folded && ascii_iequals(row.reply, name)) folded = &row;
  }
  return folded;
}

// A whole decimal integer, nothing before or after it.
bool parse_integer(std::string_view text, int64_t& out) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  out = value;
  return true;
}

// A price as the card service writes one: digits, optionally a point and more digits ("0.25",
// "12"), nothing before or after. Any other form (an exponent, hexadecimal, a comma, blanks) is
// no price, nor is a negative one; "-0" and "-0.00" are 0. A value past the double range, or one
// that rounds to 0 from digits that are not all 0, is out of range. strtod reads only text checked
// to have this form.
bool parse_price(std::string_view text, double& out) {
  const bool minus = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(minus ? 1 : 0);
  const size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view("0") : digits.substr(point + 1);
  auto all_digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), is_digit);
  };
  if (!all_digits(whole) || !all_digits(fraction)) return false;
  const bool nonzero = digits.find_first_of("123456789") != std::string_view::npos;
  if (minus && nonzero) return false;
  if (!nonzero) {
    out = 0.0;  // never -0.0, which prints as -0.00
    return true;
  }
  std::optional<double> value = c_double(std::string(digits));
  if (!value || !std::isfinite(*value) || *value == 0) return false;
  out = *value;
  return true;
}

// Any JSON number whose value is integral and fits 64 bits: 3, 3.0 and 1e3 all count.
bool integral_number(od::value& v, int64_t& out) {
  od::number number;
  if (v.get_number().get(number)) return false;
  switch (number.get_number_type()) {
    case od::number_type::signed_integer:
      out = number.get_int64();
      return true;
    case od::number_type::floating_point_number: {
      std::optional<int64_t> whole = whole_int64(number.get_double());
      if (whole) out = *whole;
      return whole.has_value();
    }
    default:  // beyond the signed range: unsigned, or a big integer to newer readers
      return false;
  }
}

// Whether `field` names the card: its id, set code and collector number are not guessed at.
template <class R>
bool names_the_card(const Field<R>& field) {
  if constexpr (std::is_same_v<R, Card>) {
    using M = fields::Member<Card>;
    return field.member == M(&Card::ID) || field.member == M(&Card::Set) ||
           field.member == M(&Card::CollectorNumber);
  }
  return false;
}

// One member's value as decoding meets it: the reader's view of it, its JSON kind, the budget of
// the stored size, and what the member's row says of it.
struct MemberValue {
  od::value value;
  od::json_type type;
  SizeBudget& budget;
  InReply in_reply;
  bool names_the_card;
  bool* known;  // the record's flag that the value was given (prices), or null
};

template <class R>
Decoded decode_object(od::object object, R& record, SizeBudget& budget);

// Each fills its field from a value of the field's kind; a value of another kind, null included,
// leaves the field as it was, but makes a list absent.

Decoded decode_member(MemberValue& m, Text& out) {
  if (m.type != od::json_type::string) return true;
  std::string_view s;
  std::string held;
  if (m.value.get_string().get(s)) {
    if (m.names_the_card) return false;
    std::optional<std::string_view> text = json_text(m.value, held);
    if (!text) return true;
    s = *text;
  }
  if (!m.budget.take(s.size())) return false;
  out.assign(s);
  return true;
}

Decoded decode_member(MemberValue& m, bool& out) {
  if (m.type != od::json_type::boolean) return true;
  bool b;
  if (m.value.get_bool().get(b)) return false;
  out = b;
  return true;
}

// A number that the reply writes as text ("collector_number", prices), or absent when the value
// is no text. The text of what names the card must be readable.
std::optional<std::string_view> number_text(MemberValue& m, Decoded& decoded) {
  decoded = true;
  std::string_view s;
  if (m.type != od::json_type::string) return std::nullopt;
  if (m.value.get_string().get(s)) {
    decoded = !m.names_the_card;
    return std::nullopt;
  }
  return s;
}

Decoded decode_member(MemberValue& m, int64_t& out) {
  if (m.in_reply == InReply::AsText) {
    Decoded decoded;
    if (std::optional<std::string_view> s = number_text(m, decoded)) parse_integer(*s, out);
    return decoded;
  }
  if (m.type == od::json_type::number) integral_number(m.value, out);
  return true;
}

Decoded decode_member(MemberValue& m, double& out) {
  if (m.in_reply == InReply::AsText) {
    Decoded decoded;
    std::optional<std::string_view> s = number_text(m, decoded);
    if (s && parse_price(*s, out) && m.known) *m.known = true;
    return decoded;
  }
  double d;
  if (m.type == od::json_type::number && !m.value.get_double().get(d)) out = d;
  return true;
}

// The array of a list member, or absent: null makes the list absent and a value of another kind
// leaves it as it was. A malformed array is absent too, and clears `decoded`.
template <class List>
std::optional<od::array> list_items(MemberValue& m, List& out, Decoded& decoded) {
  decoded = true;
  if (m.type == od::json_type::null) out.reset();
  od::array items;
  if (m.type != od::json_type::array) return std::nullopt;
  if (m.value.get_array().get(items)) {
    decoded = false;
    return std::nullopt;
  }
  return items;
}

Decoded decode_member(MemberValue& m, TextList& out) {
  Decoded decoded;
  std::optional<od::array> items = list_items(m, out, decoded);
  if (!items) return decoded;
  std::vector<Text> list;
  for (auto item_result : *items) {
    od::value item;
    if (std::move(item_result).get(item)) return false;
    od::json_type item_type;
    if (item.type().get(item_type)) return false;
    // An element of another kind, or text that cannot be read, keeps its place, empty.
    std::string held;
    std::string_view s;
    if (item_type == od::json_type::string) s = json_text(item, held).value_or("");
    // Its key is one byte at least.
    if (!m.budget.take(element_size("0", string_size(s)))) return false;
    list.emplace_back(s);
  }
  out = std::move(list);
  return true;
}

Decoded decode_member(MemberValue& m, AnyList& out) {
  Decoded decoded;
  std::optional<od::array> items = list_items(m, out, decoded);
  if (!items) return decoded;
  Document array;
  bool too_deep = false;
  Decoded ok = append_json_array(array.get(), *items, 1, too_deep, m.budget);
  if (too_deep && !m.budget.passed) return true;  // the reader skips what is left of it
  out = std::move(array);
  return ok;
}

template <fields::Record R>
Decoded decode_member(MemberValue& m, R& out) {
  if (m.type != od::json_type::object) return true;
  od::object object;
  if (m.value.get_object().get(object)) return false;
  return decode_object(object, out, m.budget);
}

// Timestamps and the price history have no reply members.
Decoded decode_member(MemberValue&, Timestamp&) {
  return true;
}
Decoded decode_member(MemberValue&, PriceHistory&) {
  return true;
}

template <class R>
Decoded decode_object(od::object object, R& record, SizeBudget& budget) {
  for (auto member_result : object) {
    od::field member;
    std::string_view name;
    if (std::move(member_result).get(member)) return false;
    if (member.unescaped_key().get(name)) continue;  // a key that cannot be read names no field
    const Field<R>* field = field_for_member<R>(name);
    if (!field) continue;  // unknown members are dropped
    od::value value = member.value();
    od::json_type type;
    if (value.type().get(type)) return false;
    bool* known = field->known ? &(record.*field->known) : nullptr;
    MemberValue m{value, type, budget, field->in_reply, names_the_card(*field), known};
    auto decode = [&](auto target) { return decode_member(m, record.*target); };
    if (!std::visit(decode, field->member)) return false;
  }
  return true;
}

// The body up to the end of its first value when that is an array or an object, found by its
// brackets outside strings; else the whole body. The reader checks every byte that it is given, so
// what follows the value (text, bytes that are no UTF-8) must not reach it. A value that is cut off
// or malformed stays malformed in what is returned.
std::string_view first_value(std::string_view body) {
  return closed_first_value(body).value_or(body);
}

}  // namespace

std::optional<std::string_view> closed_first_value(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos || (body[i] != '{' && body[i] != '[')) return std::nullopt;
  size_t depth = 0;
  bool in_string = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return body.substr(0, i + 1);
    }
  }
  return std::nullopt;
}

Card card_from_reply(std::string_view body, ReplyRead* read) {
  Card card;
  if (read) *read = ReplyRead::Malformed;
  simdjson::padded_string padded(first_value(body));
  static od::parser parser;  // one for the process: its buffers serve every reply
  if (!fit_parser(parser, padded.length())) return card;
  od::document document;
  if (parser.iterate(padded).get(document)) return card;
  od::object object;
  if (document.get_object().get(object)) return card;
  const bool well_formed = is_well_formed(object, Unholdable::WellFormed);
  // A reader that met an error cannot be rewound; it reads the body again.
  if (well_formed) {
    document.rewind();
  } else if (parser.iterate(padded).get(document)) {
    return card;
  }
  if (document.get_object().get(object)) return card;
  SizeBudget budget{kMaxCardDocument};
  bool decoded = decode_object(object, card, budget);  // what was decoded before it stopped stays
  if (!read || !well_formed) return card;
  if (budget.passed) {
    *read = ReplyRead::TooLarge;
  } else if (decoded) {
    *read = ReplyRead::Whole;
  }
  return card;
}

}  // namespace varko
