#pragma once

#include "varko/base/error.h"
#include "varko/card.h"
#include "varko/storage/storage.h"

namespace varko {

// Raises the stored count of `card`, whose insert was refused as a duplicate, by one and says so
// in purple, with the count that the store holds after it. The fresh lookup's data is dropped:
// only "varko_count" changes. A count that cannot grow (the largest, or one that is no whole
// number: such a count is not written), a card gone since the insert and a refusal of the store
// are red lines, and their error; the caller may pass over it, the line having said it.
MaybeError increase_count_of_card(Collection& coll, const Card& card);

}  // namespace varko
