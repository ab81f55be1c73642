/*
 * Reads the whole collection through an empty filter, sorted by collector number, and prints one
 * line for each card found.
 */
#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/stored_keys.h"
#include "varko/utils/log.h"

namespace varko {

void Cards() {
  with_collection([](Collection& coll) {
    Document all;
    Document by_number = ascending(keys::of<&Card::CollectorNumber>);
    print_listing(coll.storage_find<CardLine>(all, by_number), card_line);
  });
}

}  // namespace varko
