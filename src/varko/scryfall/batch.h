#pragma once

// Many cards in one request: the card service's batch endpoint (/cards/collection).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varko/scryfall/scryfall.h"

namespace varko {

// At most this many identifiers go into one batch request.
constexpr size_t kBatchLimit = 75;

// One card asked for: by id when `id` is not empty, else by set code and collector number.
struct CardIdentifier {
  std::string path;  // the card path that names it in messages and looks it up alone
  std::string id;
  std::string set;
  std::string collector_number;
};

// A card path that the user gave, of the plain form set/number, as an identifier by set and
// number, its percent-escapes decoded. Absent for every other form (a language segment, an id, a
// path that is not valid), for the service's other lookups (multiverse/<n>, mtgo/<n>, arena/<n>,
// tcgplayer/<n>, cardmarket/<n>, in any case), and for text that is no UTF-8.
std::optional<CardIdentifier> plain_identifier(std::string_view path);

// A stored card's id as an identifier, named in messages by `path`. Absent when the id is empty or
// no UTF-8.
std::optional<CardIdentifier> id_identifier(std::string path, std::string_view id);

// The request body {"identifiers": [...]} for `asked`, written by the JSON writer, so that no
// identifier can change its structure. Identifiers that ask for one card go in once.
std::string batch_request_body(std::span<const CardIdentifier> asked);

// The card that a list reply gives for each of `asked`, in order: the raw JSON object from its
// "data" (matched by id, or by set code in any case and collector number), or absent when the list
// has none. A card that nobody asked for is passed over. Absent when the body is not a well-formed
// list object with a "data" array of objects. As for a single card, what follows it is not read.
std::optional<std::vector<std::optional<std::string_view>>> batch_matches(
    std::string_view body, std::span<const CardIdentifier> asked);

// For each card asked in a batch, in order, what card_in_reply gives for it, or absent when the
// list lacks it.
using BatchResults = std::vector<std::optional<FetchResult>>;

// Looks `asked` (at most kBatchLimit) up in one batch request: for each in turn, what
// card_in_reply gives for its card in the list, or absent when the list lacks it. Absent as a
// whole when the service does not take the request: it has no such endpoint (404 or 405; then no
// more are sent this run), it refuses the batch as a whole (any other status), or its reply is no
// list. Transport failures, a service that keeps limiting requests and a reply over 16 MiB end
// the process before any result is returned.
std::optional<BatchResults> fetch_batch(std::span<const CardIdentifier> asked);

}  // namespace varko
