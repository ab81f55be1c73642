#pragma once

// Percent-escapes (%XX), as card paths and connection strings carry them.

#include <string>
#include <string_view>

#include "varko/base/ascii.h"

namespace varko {

// `text` with each well-formed escape %XX as its byte; a "%" without two hex digits after it stays
// itself.
inline std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high < 0 ? -1 : hex_value(text[i + 2]);
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace varko
