#include <utility>

#include "varko/helpers/helpers.h"
#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/scryfall/lookups.h"
#include "varko/utils/log.h"

namespace varko {

void Add(const std::vector<std::string>& cards) {
  with_collection([&](Collection& coll) {
    bool indexed = false;
    Lookups lookups(card_service(), cards.size(), [&](size_t i) { return given_path(cards[i]); });
    for (size_t i = 0; i < cards.size(); ++i) {
      FetchResult fetched = lookups.next();
      if (!fetched) {
        LogMessage(fetched.error().message, "red");
        continue;
      }
      Card& card = *fetched;
      MaybeError error = coll.storage_add(card);
      if (error && is_duplicate_key(*error)) {
        // Its red line says what went wrong, if anything; the run goes on either way.
        increase_count_of_card(coll, card);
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
