/*
 * Refreshes the stored cards one by one from a list read in full beforehand; a failed lookup or a
 * refused write is reported in red and the run goes on.
 */
#include <utility>

#include "varko/root/frame.h"
#include "varko/root/refresh.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/scryfall/lookups.h"
#include "varko/utils/log.h"

namespace varko {

void Update() {
  with_collection([](Collection& coll) {
    Document all;
    auto cards = coll.storage_find<RefreshTarget>(all, by_id());
    bool indexed = false;
    Lookups lookups(card_service(), cards.size(), [&](size_t i) {
      return stored_card(lookup_path(cards[i]), cards[i].ID.str());
    });
    // Each pass takes exactly one result, failed or not, which keeps the i-th lookup paired with
    // `cards[i]`.
    for (size_t i = 0; i < cards.size(); ++i) {
      const RefreshTarget& card = cards[i];
      print_report(progress_line(i + 1, cards.size(), card));
      // Another printing's prices would go into this card's history: only this card's id is
      // taken.
      FetchResult fetched = lookups.next();
      if (!fetched) {
        LogMessage(fetched.error().message, "red");
        continue;
      }
      if (MaybeError refused = store_refresh(coll, card, fetched->Prices)) {
        LogMessage(refused->message, "red");
        continue;
      }
      // Set by the first stored refresh: the indexes are asked for at most once, and not when
      // every card fails.
      if (!std::exchange(indexed, true)) coll.storage_create_indexes();
    }
  });
}

}  // namespace varko
