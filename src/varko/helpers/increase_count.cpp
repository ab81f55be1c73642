#include <limits>

#include "varko/helpers/helpers.h"
#include "varko/root/report.h"
#include "varko/stored_keys.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

// Why no card with `id` had a count that could grow: held at the largest count, held with a
// count that is no whole number, or gone since the insert.
Error not_raised(Collection& coll, std::string_view id) {
  Document at_limit = id_filter(id);
  constexpr std::string_view count = keys::of<&Card::VarkoCount>;
  bson_append_int64(at_limit.get(), count.data(), bson_length(count),
                    std::numeric_limits<int64_t>::max());
  if (auto held = coll.storage_find<HeldCount>(at_limit, by_id()); !held.empty()) {
    return Error{count_at_limit_message(held.front())};
  }
  // Read without its count, which cannot be read as one.
  if (!coll.storage_find<StoredId>(id_filter(id), by_id()).empty()) {
    return Error{count_not_integer_message(id)};
  }
  return Error{"card: " + terminal_safe(id) + " is no longer in the Collection"};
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
