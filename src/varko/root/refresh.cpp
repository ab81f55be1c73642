/*
 * Turns one card's fresh prices into a single MongoDB update, so that the stamp, the prices and
 * the history point are stored together or not at all. The stored record's shape picks the price
 * writer, which the builder runs inside the open "$set".
 */
#include "varko/root/refresh.h"

#include "varko/card_document.h"
#include "varko/stored_keys.h"

namespace varko {
namespace {

using keys::of;

// The update of a refreshed card, its prices set into the "$set" by `set_prices`, its stamp read
// before its point's date.
template <class SetPrices>
Document refresh_of(const Prices& prices, SetPrices set_prices) {
  Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  constexpr std::string_view updated = of<&Card::VarkoUpdated>;
  bson_append_date_time(&set, updated.data(), bson_length(updated),
                        now().time_since_epoch().count());
  set_prices(&set);
  bson_append_document_end(update.get(), &set);
  // Without a euro price no "$push" is sent: the history gains no point, while the stamp still
  // moves.
  if (prices.EurKnown) {
    PriceEntry point{now(), prices.Eur};
    bson_t push;
    bson_append_document_begin(update.get(), "$push", -1, &push);
    append_price_entry(&push, of<&Card::VarkoPrices>, point);
    bson_append_document_end(update.get(), &push);
  }
  return update;
}

}  // namespace

MaybeError store_refresh(Collection& coll, const RefreshTarget& card, const Prices& prices) {
  const Document update =
      card.PricesRecord
          ? refresh_of(prices, [&](bson_t* set) { append_known_prices(set, prices); })
          : refresh_of(prices, [&](bson_t* set) { append_prices_record(set, prices); });
  Expected<bool> refreshed = coll.storage_update(id_filter(card.ID), update);
  // Only a refusal is an error here; the bool of a completed update is not looked at.
  if (!refreshed) return refreshed.error();
  return std::nullopt;
}

}  // namespace varko
