#pragma once

// The lookups of one command: a result for each card asked for, in order, each as its own lookup
// would end, at the cost of at most one lookup a card (two for a stored card whose path fails)
// and a batch request for every kBatchLimit cards that can go into one.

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
  // A stored card's id: only a reply with this id is its card. Absent for a path the user gave,
  // where any card the service answers is the one meant.
  std::optional<std::string> stored_id;
};

// A path that the user gave (`add`): its percent-escapes decoded. Asked for in a collection
// request when it is a plain set/number; alone otherwise, and when the list lacks it.
CardLookup given_path(std::string path);

// A stored card (`update`), known by `id` and looked up alone under `path`. Asked for by id in a
// batch request. When the list lacks it, it is looked up under its path, unless that is its
// id. Alone, a path that answers 404 or another card is tried once more by the id.
CardLookup stored_card(std::string path, std::string id);

// The card service's two ways of looking cards up, as the lookups ask them.
struct CardService {
  std::function<FetchResult(std::string_view path, Escapes escapes)> one;  // as fetch_card
  std::function<std::optional<BatchResults>(std::span<const CardIdentifier>)> batch;  // fetch_batch
};

// The card service on the web: fetch_card and fetch_batch.
CardService card_service();

// Hands out the results for `count` cards, the ith described by `card(i)` (asked again for cards
// ahead of the one in turn, to gather a batch). A batch of up to kBatchLimit cards is asked
// for at its first card's turn, so that what the caller prints and stores for the cards before it
// comes first, and nothing is looked up ahead of a batch still in use. Lookups of their own go
// out at their card's turn. Fatal failures (transport, a service that keeps limiting requests)
// end the process at the turn of the card whose lookup met them.
class Lookups {
 public:
  Lookups(CardService service, size_t count, std::function<CardLookup(size_t)> card);

  // The result for the next card, in order: the card, or the red line's error. At most `count`
  // calls.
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
