#pragma once

// A card path as the card service's request path (card_path.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varko {

// How a "%" in a card path reads: as text in a path built from stored data (Literal), or as the
// start of an escape in a path the user gave, as the service's web addresses write them
// (Decoded: arn/2%E2%80%A0 for arn/2†).
enum class Escapes { Literal, Decoded };

// The "/"-separated segments of a card path as the service is to read them, or none where the
// path is empty or a segment is empty, "." or "..", or holds a "/" or a NUL once decoded.
std::optional<std::vector<std::string>> card_path_segments(std::string_view path, Escapes escapes);

// The request path for a card path ("/cards/", each of its segments percent-encoded, "/"), or
// none where card_path_segments gives none.
std::optional<std::string> card_request_path(std::string_view path,
                                             Escapes escapes = Escapes::Literal);

}  // namespace varko
