#include <limits>

#include "varko/card_document.h"
#include "varko/helpers/helpers.h"
#include "varko/root/report.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

// Why no card with `id` had a count that could grow: held at the largest count, held with a
// count that cannot be read as one, or gone since the insert.
Error not_raised(Collection& coll, std::string_view id) {
  std::optional<Expected<HeldCount>> held = coll.storage_find_one<HeldCount>(id);
  if (!held) return Error{"card: " + terminal_safe(id) + " is no longer in the Collection"};
  if (!*held) return Error{count_unreadable_message(id, held->error().message)};
  if ((*held)->VarkoCount == std::numeric_limits<int64_t>::max()) {
    return Error{count_at_limit_message(**held)};
  }
  // Read as 0 where a listing reads the card; no count to raise.
  return Error{count_unreadable_message(id, no_count_error().message)};
}

}  // namespace

MaybeError increase_count_of_card(Collection& coll, const Card& card) {
  Expected<std::optional<HeldCount>> raised = coll.storage_increase_count(card.ID);
  if (raised && *raised) {
    LogMessage(count_message(**raised), "purple");
    return std::nullopt;
  }
  Error error = raised ? not_raised(coll, card.ID) : raised.error();
  LogMessage(error.message, "red");
  return error;
}

}  // namespace varko
