#pragma once

#include "varko/base/error.h"
#include "varko/card.h"
#include "varko/card_parts.h"
#include "varko/storage/storage.h"

namespace varko {

// Records a fresh lookup's `prices` on the stored `card` (the refresh stamp, each price given, a
// history point for a euro price given; the whole record where the stored "prices" is no
// document, or none), or returns the store's refusal of this one document.
[[nodiscard]] MaybeError store_refresh(Collection& coll, const RefreshTarget& card,
                                       const Prices& prices);

}  // namespace varko
