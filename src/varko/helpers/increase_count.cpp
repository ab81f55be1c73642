#include "varko/helpers/helpers.h"
#include "varko/root/report.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"

namespace varko {

MaybeError increase_count_of_card(Collection& coll, const Card& card) {
  RaisedCount raised = coll.storage_increase_count(card.ID);
  if (raised.error) {
    LogMessage(raised.error->message, "red");
    return raised.error;
  }
  if (raised.card) {
    LogMessage(count_message(*raised.card), "purple");
    return std::nullopt;
  }
  // No card with a count that can grow: held at the largest count, or gone since the insert.
  auto stored_cards = coll.storage_find<HeldCount>(id_filter(card.ID), ascending("_id"));
  Error error{stored_cards.empty()
                  ? "card: " + terminal_safe(card.ID) + " is no longer in the Collection"
                  : count_at_limit_message(stored_cards.front())};
  LogMessage(error.message, "red");
  return error;
}

}  // namespace varko
