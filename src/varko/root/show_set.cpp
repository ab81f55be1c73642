#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/stored_keys.h"
#include "varko/utils/log.h"

namespace varko {

void ShowSet(const std::string& setname) {
  with_collection([&](Collection& coll) {
    // The code is a plain string value, so no operator or pattern typed by the user takes effect.
    constexpr std::string_view set = keys::of<&Card::Set>;
    Document filter;
    bson_append_utf8(filter.get(), set.data(), bson_length(set), setname.data(),
                     bson_length(setname));
    auto cards = coll.storage_find<SetLine>(filter, ascending(keys::of<&Card::CollectorNumber>));
    if (cards.empty()) {
      LogMessage(no_set_message(setname), "red");
      return;
    }
    print_report(set_heading(cards.front()));
    print_listing(cards, set_card_line);
  });
}

}  // namespace varko
