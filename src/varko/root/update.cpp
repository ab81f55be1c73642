#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "varko/card_document.h"
#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/scryfall/collection.h"
#include "varko/scryfall/scryfall.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

// The update of a refreshed card: the stamp always; each price that the service gave, and a
// history point when it gave the euro price. An unknown price keeps the stored one, and a point
// the service never gave would corrupt the history. The stamp is read before the point's date.
Document refresh_of(const Prices& prices) {
  Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  bson_append_date_time(&set, "varko_updated", -1, now().time_since_epoch().count());
  append_known_prices(&set, prices);
  bson_append_document_end(update.get(), &set);
  if (prices.EurKnown) {
    Document push(BCON_NEW("varko_prices", "{",                                       //
                           "date", BCON_DATE_TIME(now().time_since_epoch().count()),  //
                           "value", BCON_DOUBLE(prices.Eur), "}"));
    bson_append_document(update.get(), "$push", -1, push.get());
  }
  return update;
}

// The lookups of the stored cards from `from` on, up to kCollectionLimit, by id in one request
// where the service takes it. An empty slot is looked up alone in its turn.
template <class Cards>
std::vector<std::optional<FetchResult>> lookups_from(const Cards& cards, size_t from) {
  std::vector<std::optional<FetchResult>> slots(std::min(kCollectionLimit, cards.size() - from));
  std::vector<CardIdentifier> asked;
  std::vector<size_t> slot_of;
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto& card = cards[from + i];
    if (auto id = id_identifier(lookup_path(card), card.ID.view())) {
      asked.push_back(std::move(*id));
      slot_of.push_back(i);
    }
  }
  if (asked.empty()) return slots;
  if (auto found = fetch_collection(asked)) {
    for (size_t k = 0; k < asked.size(); ++k) slots[slot_of[k]] = std::move((*found)[k]);
  }
  return slots;
}

}  // namespace

void Update() {
  with_collection([](Collection& coll) {
    Document all;
    auto cards = coll.storage_find<RefreshTarget>(all, ascending("_id"));
    bool indexed = false;
    std::vector<std::optional<FetchResult>> looked_up;
    for (size_t i = 0; i < cards.size(); ++i) {
      if (i % kCollectionLimit == 0) looked_up = lookups_from(cards, i);
      const RefreshTarget& card = cards[i];
      print_report(progress_line(i + 1, cards.size(), card));
      std::string path = lookup_path(card);
      std::optional<FetchResult>& slot = looked_up[i % kCollectionLimit];
      FetchResult fetched = slot ? std::move(*slot) : fetch_card(path);
      if (!fetched) {
        LogMessage(fetched.error().message, "red");
        continue;
      }
      // Another printing's prices would go into this card's history.
      if (fetched->ID != card.ID) {
        LogMessage("card: " + terminal_safe(path) + " is another card", "red");
        continue;
      }
      Document update = refresh_of(fetched->Prices);
      if (MaybeError refused = coll.storage_update(id_filter(card.ID), update)) {
        LogMessage(refused->message, "red");
        continue;
      }
      if (!std::exchange(indexed, true)) coll.storage_create_indexes();
    }
  });
}

}  // namespace varko
