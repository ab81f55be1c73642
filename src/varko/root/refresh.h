#pragma once

#include <string_view>

#include "varko/base/error.h"
#include "varko/card.h"
#include "varko/storage/storage.h"

namespace varko {

// Records the prices of a fresh lookup on the stored card with `id`: the refresh stamp always;
// each price that the service gave, and a history point when it gave the euro price. An unknown
// price keeps the stored one, and a point the service never gave would corrupt the history.
// A stored "prices" that is no document (text, a number, null, an array) has no member to set:
// the whole record, as a first insert stores it, takes its place. The error is the store's
// refusal of this one document.
[[nodiscard]] MaybeError store_refresh(Collection& coll, std::string_view id, const Prices& prices);

}  // namespace varko
