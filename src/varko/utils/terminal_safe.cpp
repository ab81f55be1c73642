#include "varko/utils/terminal_safe.h"

#include <bson/bson.h>

#include <cstdio>

namespace varko {
namespace {

// The length of the UTF-8 character at the start of `rest`; 0 when no valid one starts there.
size_t character_length(std::string_view rest) {
  if (static_cast<unsigned char>(rest[0]) < 0x80) return 1;
  for (size_t length = 2; length <= 4 && length <= rest.size(); ++length) {
    if (bson_utf8_validate(rest.data(), length, /*allow_null=*/false)) return length;
  }
  return 0;
}

// Characters that a terminal acts on instead of showing: C0 controls and DEL, C1 controls (which
// some terminals take as escape sequences), the bidirectional embeddings, overrides, isolates and
// marks (LRM, RLM, ALM), which reorder the text around them on the line, and the line and
// paragraph separators, which some terminals break the line at.
bool is_control(bson_unichar_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c || c == 0x2028 ||
         c == 0x2029;
}

void append_escape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  int length = std::snprintf(escape, sizeof escape, format, value);
  out.append(escape, static_cast<size_t>(length));
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    size_t length = character_length(text);
    if (length == 0) {
      append_escape(shown, "\\x%02x", static_cast<unsigned char>(text[0]));
      length = 1;
    } else {
      bson_unichar_t c =
          length == 1 ? static_cast<unsigned char>(text[0]) : bson_utf8_get_char(text.data());
      if (!is_control(c)) {
        shown.append(text.substr(0, length));
      } else if (c < 0x80) {
        append_escape(shown, "\\x%02x", c);
      } else {
        append_escape(shown, "\\u%04x", c);
      }
    }
    text.remove_prefix(length);
  }
  return shown;
}

}  // namespace varko
