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

// A path that the user gave as an identifier by set and number, its percent-escapes decoded, where
// it is a plain set/number in UTF-8 and none of the service's other lookups (multiverse/<n>, ...).
std::optional<CardIdentifier> plain_identifier(std::string_view path);

// A stored card's id as an identifier named in messages by `path`, where it is UTF-8 and not empty.
std::optional<CardIdentifier> id_identifier(std::string path, std::string_view id);

// The request body {"identifiers": [...]} for `asked`, each card once, written by the JSON writer
// so that no identifier can change its structure.
std::string batch_request_body(std::span<const CardIdentifier> asked);

// For each of `asked` in order, the raw JSON object of its card in the list reply's "data" (by id,
// or by set code in any case and collector number), or none when `body` is no well-formed list.
std::optional<std::vector<std::optional<std::string_view>>> batch_matches(
    std::string_view body, std::span<const CardIdentifier> asked);

// For each card asked in a batch, in order, what card_in_reply gives for it, or none when unlisted.
using BatchResults = std::vector<std::optional<FetchResult>>;

// Looks `asked` (at most kBatchLimit) up in one batch request, or none where the service refuses
// it (after a 404 or 405, the rest of the run asks no more) or answers no list.
std::optional<BatchResults> fetch_batch(std::span<const CardIdentifier> asked);

}  // namespace varko
