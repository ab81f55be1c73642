#include "varko/scryfall/scryfall.h"

#include "varko/card_document.h"
#include "varko/card_reply.h"
#include "varko/scryfall/card_path.h"
#include "varko/scryfall/http.h"
#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

LookupError card_error(std::string_view path, std::string_view what,
                       LookupError::Kind kind = LookupError::Kind::Other) {
  return LookupError{kind, "card: " + terminal_safe(path) + std::string(what)};
}

LookupError too_large(std::string_view path) {
  return card_error(path, " is too large to store");
}

}  // namespace

LookupError card_not_found(std::string_view path) {
  return card_error(path, " not found", LookupError::Kind::NotFound);
}

LookupError another_card(std::string_view path) {
  return card_error(path, " is another card");
}

FetchResult card_in_reply(std::string_view path, std::string_view body) {
  ReplyRead read = ReplyRead::Malformed;
  Card card = card_from_reply(body, &read);
  if (read == ReplyRead::TooLarge) return too_large(path);
  // A reply without a card id is no card: storing it would file it under an empty key. A
  // malformed one would store a card cut short, or a price of 0 into the history.
  if (read != ReplyRead::Whole || card.ID.empty() ||
      card.ID.view().find('\0') != std::string_view::npos) {
    return card_error(path, ": the card service's reply is not a card");
  }
  card.VarkoCount += 1;
  card.VarkoCreated = now();
  // A price that the service did not give is no point of the history: the list stays empty.
  card.VarkoPrices.emplace();
  if (card.Prices.EurKnown) card.VarkoPrices->push_back(PriceEntry{now(), card.Prices.Eur});
  // Decoding stopped only at a size that is sure to be too large; this is the exact one.
  if (card_to_document(card).get()->len > kMaxCardDocument) return too_large(path);
  return card;
}

FetchResult fetch_card(std::string_view path, Escapes escapes) {
  std::optional<std::string> request = card_request_path(path, escapes);
  if (!request) return card_error(path, " is not a valid card path");

  HttpReply reply = card_service_request(service_base() + *request);
  if (reply.status == 404) return card_not_found(path);
  if (reply.status != 200) {
    return card_error(path, ": card service answered HTTP " + std::to_string(reply.status));
  }

  return card_in_reply(path, reply.body);
}

}  // namespace varko
