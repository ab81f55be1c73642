#pragma once

#include "varko/base/error.h"
#include "varko/card.h"
#include "varko/storage/storage.h"

namespace varko {

// Raises by one the stored count of `card`, whose insert was refused as a duplicate, and says so
// in purple, or says in red why not and returns that error, the fresh lookup's data dropped.
MaybeError increase_count_of_card(Collection& coll, const Card& card);

}  // namespace varko
