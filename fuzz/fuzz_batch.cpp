// Batch requests. The first line of the input is an identifier's text: the request body built
// from it parses back to exactly the identifiers asked for, whatever the text. The rest is a list
// reply: reading it never crashes, and each card matched is an object of the reply's own bytes.

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "varko/scryfall/batch.h"

namespace {

[[noreturn]] void fail(const char* why, std::string_view text) {
  std::fprintf(stderr, "%s\n%.*s\n", why, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::string member(simdjson::dom::element item, const char* key) {
  std::string_view text;
  if (item[key].get_string().get(text)) return "\x01missing";
  return std::string(text);
}

void check_body(std::string_view text) {
  using varko::CardIdentifier;
  std::vector<CardIdentifier> asked;
  if (auto id = varko::id_identifier("p", text)) asked.push_back(*id);
  // A set code and a number that differ from the id, so that none is dropped as the same card.
  if (auto plain = varko::plain_identifier(std::string(text.substr(0, text.find('/'))) + "x/1")) {
    asked.push_back(*plain);
  }
  if (asked.empty()) return;
  std::string body = varko::batch_request_body(asked);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array identifiers;
  if (parser.parse(body).get(root) || root["identifiers"].get_array().get(identifiers)) {
    fail("the request body does not parse", body);
  }
  std::vector<CardIdentifier> sent;
  for (simdjson::dom::element item : identifiers) {
    simdjson::dom::object object;
    if (item.get_object().get(object)) fail("an identifier is no object", body);
    sent.push_back(object.size() == 1 ? CardIdentifier{"", member(item, "id"), "", ""}
                                      : CardIdentifier{"", "", member(item, "set"),
                                                       member(item, "collector_number")});
    if (object.size() != 1 && object.size() != 2) fail("an identifier has other members", body);
  }
  if (sent.size() != asked.size()) fail("the body holds other identifiers", body);
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].id != asked[i].id || sent[i].set != asked[i].set ||
        sent[i].collector_number != asked[i].collector_number) {
      fail("an identifier changed on its way into the body", body);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view text = input.substr(0, newline);
  std::string_view reply = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  check_body(text);

  std::vector<varko::CardIdentifier> asked = {
      {"neo/7", "", "NEO", "7"}, {"a", "a", "", ""}, {"t", std::string(text), "", ""}};
  auto matches = varko::batch_matches(reply, asked);
  if (!matches) return 0;
  if (matches->size() != asked.size()) fail("not one match a card asked for", reply);
  for (const auto& match : *matches) {
    if (!match) continue;
    if (match->data() < reply.data() || match->data() + match->size() > reply.data() + reply.size())
      fail("a match outside the reply", reply);
    if (match->front() != '{' || match->back() != '}') fail("a match that is no object", *match);
    (void)varko::card_in_reply("p", *match);
  }
  return 0;
}
