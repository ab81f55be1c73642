#include "varko/json_text.h"

#include <charconv>

#include "varko/base/ascii.h"

namespace varko {
namespace {

namespace od = simdjson::ondemand;

// The code unit of the escape "\uXXXX" at `escape`; absent when it is not one. Reads no further
// than the first character that does not fit, so never past the string's closing quote.
std::optional<unsigned> unicode_escape(const char* escape) {
  if (escape[0] != '\\' || escape[1] != 'u') return std::nullopt;
  for (int i = 2; i < 6; ++i) {
    if (!is_hex_digit(escape[i])) return std::nullopt;
  }
  unsigned unit = 0;
  std::from_chars(escape + 2, escape + 6, unit, 16);
  return unit;
}

// The raw text of a JSON string (`raw` just past its opening quote, the string closed), quoted
// again, each lone surrogate escape, which the reader refuses, replaced by "\ufffd".
std::string lone_surrogates_replaced(const char* raw) {
  std::string out = "\"";
  const char* p = raw;
  while (*p != '"') {
    if (*p != '\\') {
      out += *p++;
      continue;
    }
    std::optional<unsigned> unit = unicode_escape(p);
    if (!unit) {  // another escape: two characters
      out.append(p, 2);
      p += 2;
      continue;
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    std::optional<unsigned> next = high ? unicode_escape(p + 6) : std::nullopt;
    if (next && *next >= 0xDC00 && *next <= 0xDFFF) {  // a pair
      out.append(p, 12);
      p += 12;
    } else {
      out.append(high || low ? std::string_view("\\ufffd") : std::string_view(p, 6));
      p += 6;
    }
  }
  return out + '"';
}

// The text of the raw JSON string `raw` with its lone surrogates replaced, read by a parser of its
// own: the reply's is still reading the reply.
std::optional<std::string_view> replaced_text(od::raw_json_string raw, std::string& held) {
  simdjson::padded_string replaced(lone_surrogates_replaced(raw.raw()));
  static od::parser parser;
  od::document document;
  std::string_view text;
  if (parser.iterate(replaced).get(document) || document.get_string().get(text)) {
    return std::nullopt;
  }
  held.assign(text);
  return held;
}

}  // namespace

std::optional<std::string_view> json_text(od::value& v, std::string& held) {
  std::string_view text;
  if (!v.get_string().get(text)) return text;
  od::raw_json_string raw;
  if (v.get_raw_json_string().get(raw)) return std::nullopt;
  return replaced_text(raw, held);
}

std::optional<std::string_view> json_key(od::field& member, std::string& held) {
  // Taken first: reading the name consumes the field's view of it.
  const od::raw_json_string raw = member.key();
  std::string_view name;
  if (!member.unescaped_key().get(name)) return name;
  return replaced_text(raw, held);
}

}  // namespace varko
