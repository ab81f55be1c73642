#include "varko/root/refresh.h"

#include "varko/card_document.h"
#include "varko/stored_keys.h"

namespace varko {
namespace {

using keys::of;

// The update of a refreshed card, its prices set by `set_prices` into the "$set". The stamp is
// read before the point's date.
template <class SetPrices>
Document refresh_of(const Prices& prices, SetPrices set_prices) {
  Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  constexpr std::string_view updated = of<&Card::VarkoUpdated>;
  bson_append_date_time(&set, updated.data(), static_cast<int>(updated.size()),
                        now().time_since_epoch().count());
  set_prices(&set);
  bson_append_document_end(update.get(), &set);
  if (prices.EurKnown) {
    PriceEntry point{now(), prices.Eur};
    bson_t push;
    bson_append_document_begin(update.get(), "$push", -1, &push);
    append_price_entry(&push, of<&Card::VarkoPrices>, point);
    bson_append_document_end(update.get(), &push);
  }
  return update;
}

// {"prices": {"$type": "object", "$not": {"$type": "array"}}} and {"prices": {"$exists": false}}:
// a "prices" whose members can be set. A document only: "$type" also matches an array by its
// elements.
Document members_settable() {
  constexpr std::string_view prices = of<&Card::Prices>;
  Document conditions(BCON_NEW("0", "{", prices.data(), "{", "$type", BCON_UTF8("object"), "$not",
                               "{", "$type", BCON_UTF8("array"), "}", "}", "}",  //
                               "1", "{", prices.data(), "{", "$exists", BCON_BOOL(false), "}",
                               "}"));
  return conditions;
}

// {"_id": id, `logic`: [the conditions above]}.
Document refresh_filter(std::string_view id, const char* logic) {
  Document filter = id_filter(id);
  bson_append_array(filter.get(), logic, -1, members_settable().get());
  return filter;
}

}  // namespace

MaybeError store_refresh(Collection& coll, std::string_view id, const Prices& prices) {
  Expected<bool> members = coll.storage_update(
      refresh_filter(id, "$or"),
      refresh_of(prices, [&](bson_t* set) { append_known_prices(set, prices); }));
  if (!members) return members.error();
  if (*members) return std::nullopt;
  // No card with such prices: the stored "prices" is no document, or the card is gone (then this
  // matches nothing either).
  Expected<bool> whole = coll.storage_update(
      refresh_filter(id, "$nor"),
      refresh_of(prices, [&](bson_t* set) { append_prices_record(set, prices); }));
  if (!whole) return whole.error();
  return std::nullopt;
}

}  // namespace varko
