#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/utils/log.h"

namespace varko {

void Cards() {
  with_collection([](Collection& coll) {
    Document all;
    Document by_number = ascending("collectornumber");
    for (const CardLine& card : coll.storage_find<CardLine>(all, by_number)) {
      print_report(card_line(card));
    }
  });
}

}  // namespace varko
