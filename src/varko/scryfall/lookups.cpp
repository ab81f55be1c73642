#include "varko/scryfall/lookups.h"

#include <utility>

namespace varko {
namespace {

std::optional<CardIdentifier> identifier_of(const CardLookup& card) {
  return card.stored_id ? id_identifier(card.path, *card.stored_id) : plain_identifier(card.path);
}

bool is_the_card(const CardLookup& card, const FetchResult& fetched) {
  return fetched && (!card.stored_id || fetched->ID == *card.stored_id);
}

// A stored card's error for a reply of another card; other results as they are.
FetchResult checked(const CardLookup& card, FetchResult fetched) {
  if (fetched && !is_the_card(card, fetched)) return another_card(card.path);
  return fetched;
}

// The one-by-one way, where a stored card's path that answers 404 or another card is tried once
// more by its id (a collector number stored without its leading zeros: tst/7 for tst/007).
FetchResult alone(const CardService& service, const CardLookup& card) {
  FetchResult fetched = service.one(card.path, card.escapes);
  if (!card.stored_id || is_the_card(card, fetched) || card.path == *card.stored_id ||
      (!fetched && fetched.error().kind != LookupError::Kind::NotFound)) {
    return checked(card, std::move(fetched));
  }
  FetchResult by_id = service.one(*card.stored_id, Escapes::Literal);
  return is_the_card(card, by_id) ? std::move(by_id) : checked(card, std::move(fetched));
}

// A card that a batch left out, looked up by its path, since the list may miss a card that its own
// lookup finds (a path typed in another Unicode form than the service's).
FetchResult left_out(const CardService& service, const CardLookup& card) {
  if (card.stored_id && card.path == *card.stored_id) return card_not_found(card.path);
  return checked(card, service.one(card.path, card.escapes));
}

}  // namespace

CardLookup given_path(std::string path) {
  return CardLookup{std::move(path), Escapes::Decoded, std::nullopt};
}

CardLookup stored_card(std::string path, std::string id) {
  return CardLookup{std::move(path), Escapes::Literal, std::move(id)};
}

CardService card_service() {
  return CardService{
      [](std::string_view path, Escapes escapes) { return fetch_card(path, escapes); },
      fetch_batch};
}

Lookups::Lookups(CardService service, size_t count, std::function<CardLookup(size_t)> card)
    : service_(std::move(service)), count_(count), card_(std::move(card)) {}

FetchResult Lookups::next() {
  size_t index = next_++;
  if (taken_ < batch_.size() && batch_[taken_].index == index) return result_of(batch_[taken_++]);
  CardLookup card = card_(index);
  std::optional<CardIdentifier> identifier = identifier_of(card);
  if (!identifier) return alone(service_, card);
  ask_batch(index, std::move(card), std::move(*identifier));
  return result_of(batch_[taken_++]);
}

void Lookups::ask_batch(size_t first, CardLookup card, CardIdentifier identifier) {
  batch_.clear();
  taken_ = 0;
  batch_.push_back(Batched{first, std::move(card), std::move(identifier), Answer::NotAsked, {}});
  // The next cards that can go into a batch request, past those that cannot, so that a run
  // costs ceil(N / kBatchLimit) requests however its paths are mixed.
  for (size_t i = first + 1; i < count_ && batch_.size() < kBatchLimit; ++i) {
    CardLookup later = card_(i);
    if (std::optional<CardIdentifier> later_identifier = identifier_of(later)) {
      batch_.push_back(
          Batched{i, std::move(later), std::move(*later_identifier), Answer::NotAsked, {}});
    }
  }
  // A given path alone is cheaper as a lookup of its own, with no half second after a batch; a
  // stored card is asked for by id, which its path may not find.
  if (batch_.size() == 1 && !batch_.front().card.stored_id) return;
  std::vector<CardIdentifier> asked;
  asked.reserve(batch_.size());
  for (const Batched& batched : batch_) asked.push_back(batched.identifier);
  std::optional<BatchResults> found = service_.batch(asked);
  if (!found) return;  // refused whole, or no endpoint: each card goes alone
  for (size_t i = 0; i < batch_.size(); ++i) {
    std::optional<FetchResult>& listed = (*found)[i];
    batch_[i].answer = listed ? Answer::Listed : Answer::LeftOut;
    batch_[i].listed = std::move(listed);
  }
}

FetchResult Lookups::result_of(Batched& batched) {
  switch (batched.answer) {
    case Answer::Listed:
      return checked(batched.card, std::move(*batched.listed));
    case Answer::LeftOut:
      return left_out(service_, batched.card);
    case Answer::NotAsked:
      break;
  }
  return alone(service_, batched.card);
}

}  // namespace varko
