#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/utils/log.h"

namespace varko {
namespace {

std::string text_at(const Document& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

double number_at(const Document& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0.0;
  return bson_iter_as_double(&it);
}

}  // namespace

void Sets() {
  with_collection([](Collection& coll) {
    // Value: each card's price times its copies; count: the copies, summed as a double.
    Document group(BCON_NEW("$group", "{",                                               //
                            "_id", BCON_UTF8("$setname"),                                //
                            "value", "{", "$sum", "{", "$multiply", "[",                 //
                            BCON_UTF8("$prices.eur"), BCON_UTF8("$varko_count"),         //
                            "]", "}", "}",                                               //
                            "count", "{", "$sum", "{", "$multiply", "[",                 //
                            BCON_DOUBLE(1.0), BCON_UTF8("$varko_count"), "]", "}", "}",  //
                            "}"));
    for (const Document& set : coll.storage_aggregate(group)) {
      print_report(
          set_summary_line(text_at(set, "_id"), number_at(set, "value"), number_at(set, "count")));
    }
  });
}

}  // namespace varko
