#include <bson/bson.h>

#include "varko/helpers/helpers.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"

namespace varko {

MaybeError increase_count_of_card(Collection& coll, const Card& card) {
  auto stored_cards = coll.storage_find(id_filter(card.ID), ascending("_id"));
  if (stored_cards.empty()) {
    Error error{"card: " + card.ID + " is no longer in the Collection"};
    LogMessage(error.message, "red");
    return error;
  }
  const Card& stored_card = stored_cards.front();

  // Incremented on the server, so that runs adding the same card at once never lose a copy.
  Document update(BCON_NEW("$inc", "{", "varko_count", BCON_INT64(1), "}"));
  coll.storage_update(id_filter(card.ID), update);

  LogMessage("Updating Card \"" + terminal_safe(stored_card.Name) + "\" amount to " +
                 std::to_string(stored_card.VarkoCount + 1),
             "purple");
  return std::nullopt;
}

}  // namespace varko
