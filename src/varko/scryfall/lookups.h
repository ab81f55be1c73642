#pragma once

// The lookups of one command: each card's result in order, as its own lookup would end, for at
// most one lookup a card (two for a stored card whose path fails) and a batch request for every
// kBatchLimit cards that can go into one.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varko/scryfall/batch.h"
#include "varko/scryfall/scryfall.h"

namespace varko {

// One card to look up.
struct CardLookup {
  std::string path;  // looked up alone under this path, and named by it in messages
  Escapes escapes = Escapes::Literal;
  std::optional<std::string> stored_id;  // a stored card's: only a reply with this id is its card
};

// A path that the user gave (`add`), its percent-escapes decoded, answered by whatever card it
// names.
CardLookup given_path(std::string path);

// A stored card (`update`), asked for by `id` in a batch and alone under `path`.
CardLookup stored_card(std::string path, std::string id);

// The card service's two ways of looking cards up, as fetch_card and fetch_batch give them.
struct CardService {
  std::function<FetchResult(std::string_view path, Escapes escapes)> one;
  std::function<std::optional<BatchResults>(std::span<const CardIdentifier> asked)> batch;
};

// The card service on the web: fetch_card and fetch_batch.
CardService card_service();

// Hands out the results for `count` cards in order, the ith described by `card(i)` (asked more
// than once, to gather a batch), each lookup sent at the turn of its card or of its batch's first,
// so that what the caller prints and stores for the cards before comes first.
class Lookups {
 public:
  Lookups(CardService service, size_t count, std::function<CardLookup(size_t)> card);

  // The next card's result, the card or its red line's error; called at most `count` times.
  FetchResult next();

 private:
  enum class Answer { NotAsked, LeftOut, Listed };
  struct Batched {
    size_t index = 0;
    CardLookup card;
    CardIdentifier identifier;
    Answer answer = Answer::NotAsked;
    std::optional<FetchResult> listed;  // for Listed
  };

  void ask_batch(size_t first, CardLookup card, CardIdentifier identifier);
  FetchResult result_of(Batched& batched);

  CardService service_;
  size_t count_;
  std::function<CardLookup(size_t)> card_;
  size_t next_ = 0;
  std::vector<Batched> batch_;  // the batch in use, in card order
  size_t taken_ = 0;            // the batch's cards handed out so far
};

}  // namespace varko
