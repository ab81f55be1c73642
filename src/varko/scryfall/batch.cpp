#include "varko/scryfall/batch.h"

#include <simdjson.h>

#include <algorithm>

#include "varko/base/ascii.h"
#include "varko/base/document.h"
#include "varko/card_reply.h"
#include "varko/json_check.h"
#include "varko/scryfall/card_path.h"
#include "varko/scryfall/http.h"
#include "varko/scryfall/scryfall.h"

namespace varko {
namespace {

namespace od = simdjson::ondemand;

bool is_utf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

// Set codes are the service's in any case.
bool same_set(std::string_view a, std::string_view b) {
  return ascii_iequals(a, b);
}

// The card endpoint's lookups by another number than set and collector number: GETs only, which
// the batch endpoint takes for set codes.
bool is_other_lookup(std::string_view first_segment) {
  for (std::string_view lookup : {"multiverse", "mtgo", "arena", "tcgplayer", "cardmarket"}) {
    if (ascii_iequals(first_segment, lookup)) return true;
  }
  return false;
}

bool same_card(const CardIdentifier& a, const CardIdentifier& b) {
  if (!a.id.empty() || !b.id.empty()) return a.id == b.id;
  return same_set(a.set, b.set) && a.collector_number == b.collector_number;
}

// A list holding what the reader cannot hold is refused: its cards are then looked up alone.
bool well_formed(od::value value) {
  return is_well_formed(value, Unholdable::Refused);
}

// The card of one "data" element as an identifier: its id, set code and collector number (each
// empty when the element has no such text). Absent when the element is not well-formed.
std::optional<CardIdentifier> listed_card(od::parser& parser, std::string_view object_text) {
  simdjson::padded_string padded(object_text);
  od::document document;
  od::object object;
  if (!fit_parser(parser, padded.length()) || parser.iterate(padded).get(document) ||
      document.get_object().get(object)) {
    return std::nullopt;
  }
  CardIdentifier card;
  for (auto member_result : object) {
    od::field member;
    std::string_view key;
    if (std::move(member_result).get(member) || member.unescaped_key().get(key)) {
      return std::nullopt;
    }
    std::string* text = key == "id"                 ? &card.id
                        : key == "set"              ? &card.set
                        : key == "collector_number" ? &card.collector_number
                                                    : nullptr;
    od::value value = member.value();
    std::string_view found;
    if (text && !value.get_string().get(found)) {
      text->assign(found);
    } else if (!well_formed(value)) {
      return std::nullopt;
    }
  }
  return card;
}

}  // namespace

std::optional<CardIdentifier> plain_identifier(std::string_view path) {
  std::optional<std::vector<std::string>> segments = card_path_segments(path, Escapes::Decoded);
  if (!segments || segments->size() != 2 || is_other_lookup((*segments)[0]) ||
      !is_utf8((*segments)[0]) || !is_utf8((*segments)[1])) {
    return std::nullopt;
  }
  return CardIdentifier{std::string(path), "", std::move((*segments)[0]),
                        std::move((*segments)[1])};
}

std::optional<CardIdentifier> id_identifier(std::string path, std::string_view id) {
  if (id.empty() || !is_utf8(id)) return std::nullopt;
  return CardIdentifier{std::move(path), std::string(id), "", ""};
}

std::string batch_request_body(std::span<const CardIdentifier> asked) {
  Document list;  // built apart and appended whole: the 2.x driver deprecates array_begin
  ArrayKeys keys;
  for (size_t i = 0; i < asked.size(); ++i) {
    const CardIdentifier& card = asked[i];
    if (std::any_of(asked.begin(), asked.begin() + i,
                    [&](const CardIdentifier& earlier) { return same_card(earlier, card); })) {
      continue;
    }
    std::string_view key = keys.next();
    bson_t item;
    bson_append_document_begin(list.get(), key.data(), bson_length(key), &item);
    auto append = [&](const char* name, const std::string& text) {
      bson_append_utf8(&item, name, -1, text.data(), bson_length(text));
    };
    if (!card.id.empty()) {
      append("id", card.id);
    } else {
      append("set", card.set);
      append("collector_number", card.collector_number);
    }
    bson_append_document_end(list.get(), &item);
  }
  Document body;
  bson_append_array(body.get(), "identifiers", -1, list.get());
  return body.json();
}

std::optional<std::vector<std::optional<std::string_view>>> batch_matches(
    std::string_view body, std::span<const CardIdentifier> asked) {
  // The reader takes an object that the input ends inside of as closed: a list cut short would
  // pass for a shorter one. What follows the list is not read, as for a single card.
  std::optional<std::string_view> list_text = closed_first_value(body);
  if (!list_text) return std::nullopt;
  simdjson::padded_string padded(*list_text);
  static od::parser parser;  // one for the process, as for single cards
  od::document document;
  od::object list;
  if (!fit_parser(parser, padded.length()) || parser.iterate(padded).get(document) ||
      document.get_object().get(list)) {
    return std::nullopt;
  }
  // Where each card's text lies in `body`; the reader's views point into the padded copy.
  std::vector<std::string_view> listed;
  bool has_data = false;
  for (auto member_result : list) {
    od::field member;
    std::string_view key;
    if (std::move(member_result).get(member) || member.unescaped_key().get(key)) {
      return std::nullopt;
    }
    if (key != "data") {
      if (!well_formed(member.value())) return std::nullopt;
      continue;
    }
    od::array data;
    if (has_data || member.value().get_array().get(data)) return std::nullopt;
    has_data = true;
    for (auto item : data) {
      od::object card;
      std::string_view text;
      if (std::move(item).get_object().get(card) || card.raw_json().get(text)) {
        return std::nullopt;
      }
      text = text.substr(0, text.find_last_not_of(" \t\n\r") + 1);  // the reader's view runs on
      listed.push_back(body.substr(static_cast<size_t>(text.data() - padded.data()), text.size()));
    }
  }
  if (!has_data) return std::nullopt;

  std::vector<std::optional<std::string_view>> matches(asked.size());
  od::parser card_parser;
  for (std::string_view text : listed) {
    std::optional<CardIdentifier> card = listed_card(card_parser, text);
    if (!card) return std::nullopt;
    for (size_t i = 0; i < asked.size(); ++i) {
      const CardIdentifier& wanted = asked[i];
      bool match = wanted.id.empty() ? same_set(wanted.set, card->set) &&
                                           wanted.collector_number == card->collector_number
                                     : wanted.id == card->id;
      if (match && !matches[i]) matches[i] = text;
    }
  }
  return matches;
}

std::optional<BatchResults> fetch_batch(std::span<const CardIdentifier> asked) {
  // A mirror that serves single cards only says so once; the rest of the run goes card by card.
  static bool offered = true;
  if (!offered || asked.empty()) return std::nullopt;
  HttpReply reply =
      card_service_request(service_base() + "/cards/collection", batch_request_body(asked));
  if (reply.status == 404 || reply.status == 405) {
    offered = false;
    return std::nullopt;
  }
  // Refused as a whole (400, 422, 5xx): alone, each card gets its own answer.
  if (reply.status != 200) return std::nullopt;
  auto matches = batch_matches(reply.body, asked);
  if (!matches) return std::nullopt;
  BatchResults results(asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    if (const std::optional<std::string_view>& card = (*matches)[i]) {
      results[i].emplace(card_in_reply(asked[i].path, *card));
    }
  }
  return results;
}

}  // namespace varko
