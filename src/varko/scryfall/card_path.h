#pragma once

// A card path as the card service's request path (card_path.cpp).

#include <optional>
#include <string>
#include <string_view>

namespace varko {

// The request path for a card path: "/cards/", each "/"-separated segment percent-encoded, "/".
// Absent when the path is empty or has an empty, "." or ".." segment.
std::optional<std::string> card_request_path(std::string_view path);

}  // namespace varko
