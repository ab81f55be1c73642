#pragma once

#include <string>
#include <string_view>

#include "varko/base/error.h"
#include "varko/card.h"
#include "varko/scryfall/card_path.h"

namespace varko {

// Why a lookup gave no card, in the words of its red line.
struct LookupError {
  enum class Kind { NotFound, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// A card looked up, or the error that tells why there is none.
using FetchResult = Expected<Card, LookupError>;

// Looks `path` up on the card service (VARKO_SCRYFALL_URL, by default https://api.scryfall.com),
// its "%" read as `escapes` says, and readies the card for a first insert: count 1, created now,
// one price entry (none when the reply gives no euro price). Otherwise the error that tells why:
// "card: <path> not found" (404), "...: card service answered HTTP <status>", "...: the card
// service's reply is not a card", "... is too large to store" (a stored document over
// kMaxCardDocument), or "... is not a valid card path". Transport and read failures, and a service
// that keeps limiting requests, end the process.
FetchResult fetch_card(std::string_view path, Escapes escapes = Escapes::Literal);

// What the body of a 200 reply gives for `path`, as fetch_card gives it: the card readied for a
// first insert, "card: <path>: the card service's reply is not a card", or "card: <path> is too
// large to store".
FetchResult card_in_reply(std::string_view path, std::string_view body);

// "card: <path> not found", the error of a card that the service does not know.
[[nodiscard]] LookupError card_not_found(std::string_view path);

// "card: <path> is another card": the service answered a stored card's path with a card of
// another id.
[[nodiscard]] LookupError another_card(std::string_view path);

}  // namespace varko
