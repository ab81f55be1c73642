#include <utility>

#include "varko/card_document.h"
#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/scryfall/lookups.h"
#include "varko/utils/log.h"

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

}  // namespace

void Update() {
  with_collection([](Collection& coll) {
    Document all;
    auto cards = coll.storage_find<RefreshTarget>(all, ascending("_id"));
    bool indexed = false;
    Lookups lookups(cards.size(), [&](size_t i) {
      return stored_card(lookup_path(cards[i]), cards[i].ID.str());
    });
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
