#pragma once

#include "varko/card.h"
#include "varko/error.h"
#include "varko/storage/storage.h"

namespace varko {

// Raises the stored count of `card`, whose insert was refused as a duplicate, by one and says so
// in purple. The fresh lookup's data is dropped: only "varko_count" changes.
MaybeError increase_count_of_card(Collection& coll, const Card& card);

}  // namespace varko
