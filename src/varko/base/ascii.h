#pragma once

// ASCII digits and letters, whatever the user's locale: card paths, set codes, the card service's
// member names and the hosts of a connection string compare in ASCII, and <cctype> follows the
// locale.

#include <algorithm>
#include <string_view>

namespace varko {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, or -1 for any other character.
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal but for the case of ASCII letters.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  // std::equal, not std::ranges::equal: libc++ 14, as older macOS toolchains ship it, lacks the
  // latter.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace varko
