#pragma once

// A card path as the card service's request path (card_path.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varko {

// How a "%" in a card path reads. A path built from stored data is sent as it stands (Literal:
// "%" is text). A path the user gave may carry percent-escapes, as the service's own web
// addresses do (arn/2%E2%80%A0 for arn/2†): each well-formed one is decoded first (Decoded).
enum class Escapes { Literal, Decoded };

// The "/"-separated segments of a card path, as the service is to read them (with `escapes`
// decoded). Absent when the path is empty or a segment is empty, "." or "..", or, once decoded,
// holds a "/" or a NUL.
std::optional<std::vector<std::string>> card_path_segments(std::string_view path, Escapes escapes);

// The request path for a card path: "/cards/", each segment of card_path_segments
// percent-encoded, "/". Absent where card_path_segments is.
std::optional<std::string> card_request_path(std::string_view path,
                                             Escapes escapes = Escapes::Literal);

}  // namespace varko
