#include <optional>
#include <string>
#include <vector>

#include "varko/card_document.h"
#include "varko/root/frame.h"
#include "varko/root/report.h"
#include "varko/root/root.h"
#include "varko/storage/stored_numbers.h"
#include "varko/stored_keys.h"
#include "varko/utils/log.h"

namespace varko {
namespace {

std::string text_at(const Document& doc, std::string_view key) {
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, doc.get(), key.data(), bson_length(key)) ||
      !BSON_ITER_HOLDS_UTF8(&it)) {
    return {};
  }
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

double number_at(const Document& doc, std::string_view key) {
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, doc.get(), key.data(), bson_length(key)) ||
      !BSON_ITER_HOLDS_NUMBER(&it)) {
    return 0.0;
  }
  return bson_iter_as_double(&it);
}

// Per set name, the value (each card's price times its copies) and the count (the copies), both
// summed as doubles whichever number types hold them (a Decimal128 would make a sum one); and one
// card of the set whose price or count cannot be summed as it stands, as {"_id": its id}, or null.
// Summed, such a card would be left out (a price as text) or counted wrong (a count of 2.5): the
// report names it instead. One pass over the cards asks both.
Document sums_by_set() {
  const std::string set_name = keys::field_path<&Card::SetName>();
  const std::string id = keys::field_path<&Card::ID>();
  const Document eur = price_as_double();
  const Document count = count_as_double();
  Document sums;
  bson_append_utf8(sums.get(), keys::kGroup.data(), bson_length(keys::kGroup), set_name.c_str(),
                   bson_length(set_name));
  const Document value(BCON_NEW("$sum", "{", "$multiply", "[", BCON_DOCUMENT(eur.get()),
                                BCON_DOCUMENT(count.get()), "]", "}"));
  bson_append_document(sums.get(), keys::kSetValue.data(), bson_length(keys::kSetValue),
                       value.get());
  const Document copies(BCON_NEW("$sum", BCON_DOCUMENT(count.get())));
  bson_append_document(sums.get(), keys::kSetCount.data(), bson_length(keys::kSetCount),
                       copies.get());
  // "$max" passes over null; {"_id": ...} is a document, never null, whatever the id holds.
  Document named;
  bson_append_utf8(named.get(), keys::of<&Card::ID>.data(), bson_length(keys::of<&Card::ID>),
                   id.c_str(), bson_length(id));
  const Document unsummable(BCON_NEW("$max", "{", "$cond", "[",
                                     BCON_DOCUMENT(summable_numbers().get()), BCON_NULL,
                                     BCON_DOCUMENT(named.get()), "]", "}"));
  bson_append_document(sums.get(), keys::kUnsummable.data(), bson_length(keys::kUnsummable),
                       unsummable.get());
  return Document(BCON_NEW("$group", BCON_DOCUMENT(sums.get())));
}

// The {"_id": ...} of a card that the set's sums could not take, if any.
std::optional<Document> unsummable_in(const Document& set) {
  bson_iter_t it;
  bson_t named;
  if (!bson_iter_init_find_w_len(&it, set.get(), keys::kUnsummable.data(),
                                 bson_length(keys::kUnsummable)) ||
      !BSON_ITER_HOLDS_DOCUMENT(&it) || !nested_view(&it, &named)) {
    return std::nullopt;
  }
  return Document(bson_copy(&named));
}

}  // namespace

void Sets() {
  with_collection([](Collection& coll) {
    std::vector<Document> sets = coll.storage_aggregate(sums_by_set());
    for (const Document& set : sets) {
      // A count that is missing or null reads as 0 where a card is read whole; here it is named.
      if (std::optional<Document> card = unsummable_in(set)) {
        coll.storage_unreadable<CardSum>(*card, no_count_error().message);
      }
    }
    for (const Document& set : sets) {
      print_report(set_summary_line(text_at(set, keys::kGroup), number_at(set, keys::kSetValue),
                                    number_at(set, keys::kSetCount)));
    }
  });
}

}  // namespace varko
