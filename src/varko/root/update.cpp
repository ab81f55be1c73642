#include <utility>

#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/scryfall/scryfall.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"

namespace varko {

void Update() {
  with_collection([](Collection& coll) {
    Document all;
    auto cards = coll.storage_find(all, ascending("_id"));
    bool indexed = false;
    for (size_t i = 0; i < cards.size(); ++i) {
      const Card& card = cards[i];
      print_report(progress_line(i + 1, cards.size(), card));
      std::string path = lookup_path(card);
      FetchResult fetched = fetch_card(path);
      if (fetched.error) {
        LogMessage(fetched.error->message, "red");
        continue;
      }
      // Another printing's prices would go into this card's history.
      if (fetched.card.ID != card.ID) {
        LogMessage("card: " + terminal_safe(path) + " is another card", "red");
        continue;
      }
      const Prices& prices = fetched.card.Prices;

      Document price_doc = prices_to_document(prices);
      int64_t updated_at = now().time_since_epoch().count();
      int64_t priced_at = now().time_since_epoch().count();
      Document update(BCON_NEW("$set", "{",                                  //
                               "varko_updated", BCON_DATE_TIME(updated_at),  //
                               "prices", BCON_DOCUMENT(price_doc.get()),     //
                               "}",                                          //
                               "$push", "{",                                 //
                               "varko_prices", "{",                          //
                               "date", BCON_DATE_TIME(priced_at),            //
                               "value", BCON_DOUBLE(prices.Eur),             //
                               "}", "}"));
      coll.storage_update(id_filter(card.ID), update);
      if (!std::exchange(indexed, true)) coll.storage_create_indexes();
    }
  });
}

}  // namespace varko
