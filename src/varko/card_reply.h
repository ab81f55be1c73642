#pragma once

// The card service's JSON card object read into a Card (card_reply.cpp).

#include <optional>
#include <string_view>

#include "varko/card.h"

namespace varko {

// How far decoding a reply went: to its end; to a spot where its first value is not well-formed
// JSON (a value that decoding skips included); or to where the card is sure to pass
// kMaxCardDocument once stored, where decoding stops.
enum class ReplyRead { Whole, Malformed, TooLarge };

// Decodes the card service's JSON card object leniently (unknown members dropped, values of the
// wrong kind skipped, what came before a malformed spot kept), `read` telling how far it went.
Card card_from_reply(std::string_view body, ReplyRead* read = nullptr);

// The body up to the end of its first value, an array or an object closed by its brackets (found
// outside strings). Absent when the body holds no such value or it is cut off before it closes.
std::optional<std::string_view> closed_first_value(std::string_view body);

}  // namespace varko
