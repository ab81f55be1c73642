#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varko/card.h"
#include "varko/error.h"

namespace varko {

struct FetchResult {
  Card card;
  MaybeError error;  // absent when `card` holds a card
};

// Looks `path` up on the card service (VARKO_SCRYFALL_URL, by default https://api.scryfall.com)
// and readies the card for a first insert: count 1, created now, one price entry (none when the
// reply gives no euro price). A path the service does not answer with a card gives an empty card
// and "card: <path> not found". Transport and read failures end the process.
FetchResult fetch_card(std::string_view path);

// The request path for a card path: "/cards/", each "/"-separated segment percent-encoded, "/".
// Absent when the path is empty or has an empty, "." or ".." segment.
std::optional<std::string> card_request_path(std::string_view path);

}  // namespace varko
