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

inline bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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
