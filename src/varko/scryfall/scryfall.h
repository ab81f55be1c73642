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

// The card that the card service answers for `path` (its "%" read as `escapes` says), as
// card_in_reply readies it, or the error of an invalid path, a 404 (NotFound) or another status.
FetchResult fetch_card(std::string_view path, Escapes escapes = Escapes::Literal);

// The card that the body of a 200 reply holds, readied for a first insert (count 1, created now, a
// price point where the euro price is given), or the error of a body that is no card or too large.
FetchResult card_in_reply(std::string_view path, std::string_view body);

// "card: <path> not found", the error of a card that the service does not know.
[[nodiscard]] LookupError card_not_found(std::string_view path);

// "card: <path> is another card": the service answered a stored card's path with a card of
// another id.
[[nodiscard]] LookupError another_card(std::string_view path);

}  // namespace varko
