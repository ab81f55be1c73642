#include <algorithm>
#include <optional>
#include <utility>

#include "varko/helpers/helpers.h"
#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/scryfall/collection.h"
#include "varko/scryfall/scryfall.h"
#include "varko/utils/log.h"

namespace varko {
namespace {

// The lookups of cards[from] on: a run of plain set/number paths, up to kCollectionLimit, in one
// request where the service takes it. An empty slot (one per path of the run, or one for a path
// of another form) is looked up alone in its turn.
std::vector<std::optional<FetchResult>> lookups_from(const std::vector<std::string>& cards,
                                                     size_t from) {
  std::vector<CardIdentifier> run;
  for (size_t i = from; i < cards.size() && run.size() < kCollectionLimit; ++i) {
    std::optional<CardIdentifier> plain = plain_identifier(cards[i]);
    if (!plain) break;
    run.push_back(std::move(*plain));
  }
  std::vector<std::optional<FetchResult>> slots(std::max<size_t>(run.size(), 1));
  if (run.size() < 2) return slots;  // a card alone: a lookup of its own is the cheaper request
  if (auto found = fetch_collection(run)) std::move(found->begin(), found->end(), slots.begin());
  return slots;
}

}  // namespace

void Add(const std::vector<std::string>& cards) {
  with_collection([&](Collection& coll) {
    bool indexed = false;
    std::vector<std::optional<FetchResult>> looked_up;
    size_t first = 0;  // the index of the path of looked_up[0]
    for (size_t i = 0; i < cards.size(); ++i) {
      const std::string& path = cards[i];
      if (i == first + looked_up.size()) {
        first = i;
        looked_up = lookups_from(cards, i);
      }
      std::optional<FetchResult>& slot = looked_up[i - first];
      FetchResult fetched = slot ? std::move(*slot) : fetch_card(path);
      if (!fetched) {
        LogMessage(fetched.error().message, "red");
        continue;
      }
      Card& card = *fetched;
      MaybeError error = coll.storage_add(card);
      if (error && is_duplicate_key(*error)) {
        // Its red line says what went wrong, if anything; the run goes on either way.
        static_cast<void>(increase_count_of_card(coll, card));
      } else if (error) {
        LogMessage(error->message, "red");
        continue;
      } else {
        LogMessage(added_message(card), "green");
      }
      // After a write that the server took: tried before, a server that cannot be reached
      // would meet it first, and the insert's red line would lose the reason.
      if (!std::exchange(indexed, true)) coll.storage_create_indexes();
    }
  });
}

}  // namespace varko
