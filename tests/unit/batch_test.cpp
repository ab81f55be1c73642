/*
 * Checks how asked cards become one batch request and how the reply's cards find their way back to
 * them. Paths and ids pass through plain_identifier and id_identifier, which give nothing for what
 * a batch cannot carry; batch_request_body is read back with simdjson through sent().
 * batch_matches answers with one entry per identifier, in the order asked, or with nothing when
 * the reply is malformed. Its entries are views into the reply's text, so a body has to stay alive
 * and unchanged while its matches are looked at.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>
#include <vector>

#include "varko/scryfall/batch.h"

namespace varko {
namespace {

// The members in order are path, id, set and collector_number; with the id empty, set and number
// name the card, so "neo" and "7" give the path "neo/7".
CardIdentifier by_number(std::string set, std::string number) {
  return CardIdentifier{set + "/" + number, "", set, number};
}

// Set and number stay empty, so the request body names this card by its id alone.
CardIdentifier by_id(std::string id) {
  return CardIdentifier{id, id, "", ""};
}

// A path qualifies when it is two segments, neither of them empty nor a dot segment, in valid
// UTF-8; a third segment such as a language rules it out.
TEST(PlainIdentifier, OnlySetAndNumber) {
  std::optional<CardIdentifier> plain = plain_identifier("NEO/42a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "NEO/42a");
  EXPECT_EQ(plain->set, "NEO");
  EXPECT_EQ(plain->collector_number, "42a");
  EXPECT_EQ(plain->id, "");
  for (const char* other : {"neo/7/ja", "0000579f-7b35-4ed3-b44c-db2a538066fe", "neo//7", "/neo",
                            "neo/", "neo/..", "./7", "", "neo/\xff"}) {
    EXPECT_FALSE(plain_identifier(other)) << other;
  }
  // The service's other lookups are GETs of their own, in any case.
  for (const char* other : {"multiverse/209", "mtgo/33043", "Arena/73194", "TCGPLAYER/32611",
                            "cardmarket/4923", "multiverse/%32"}) {
    EXPECT_FALSE(plain_identifier(other)) << other;
  }
  // The whole segment has to equal a lookup's name: with one letter more it is taken as a set
  // code.
  EXPECT_TRUE(plain_identifier("multiverses/209"));
  // Escapes as the user gave them: the identifier carries the decoded text.
  plain = plain_identifier("%41rn/2%E2%80%A0");
  // %41 decodes to "A" and %E2%80%A0 to the three UTF-8 bytes of U+2020, while the path keeps its
  // escapes.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "%41rn/2%E2%80%A0");
  EXPECT_EQ(plain->set, "Arn");
  EXPECT_EQ(plain->collector_number, "2\u2020");
  for (const char* refused : {"abc/%2F42", "abc%2F42/1", "abc/%00", "abc/%FF", "%2e%2e/1"}) {
    // The checks apply to the decoded text: an escaped slash, a NUL, a byte that is no UTF-8 and
    // an escaped ".." are refused.
    EXPECT_FALSE(plain_identifier(refused)) << refused;
  }
  EXPECT_FALSE(id_identifier("p", ""));
  // 0xc3 opens a two-byte character that never ends here.
  EXPECT_FALSE(id_identifier("p", "a\xc3"));
  EXPECT_EQ(id_identifier("neo/7", "x-1")->id, "x-1");
}

// The body as the service reads it: every identifier a JSON object of texts.
std::vector<std::vector<std::pair<std::string, std::string>>> sent(const std::string& body) {
  // The elements live in the parser's memory, so the texts are copied into strings before it goes
  // out of scope.
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(body);
  // A text that escaped from its quotes could add a second member beside "identifiers".
  EXPECT_EQ(root.get_object().size(), 1u);
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (simdjson::dom::element item : root["identifiers"].get_array()) {
    auto& members = out.emplace_back();
    // Pairs in a vector keep the order of the members and any repeated key, both of which a map
    // would hide.
    for (auto [key, value] : item.get_object()) {
      members.emplace_back(std::string(key), std::string(value.get_string().value()));
    }
  }
  return out;
}

TEST(BatchRequestBody, IdentifiersCannotChangeItsStructure) {
  // The text with a NUL gives its length, since a plain literal would end at "nul".
  const std::string hostile[] = {"\"}]}",
                                 "a\\",
                                 "\"},{\"id\":\"x",
                                 "line\nbreak\t\x01\x1f",
                                 std::string("nul\0in", 6),
                                 "ünï ✓ \u2028",
                                 "{\"$ne\": null}",
                                 "]"};
  for (const std::string& text : hostile) {
    // The number differs from the set by a trailing "1", so swapping the two would show.
    std::vector<CardIdentifier> asked = {by_id(text), by_number(text, text + "1")};
    auto identifiers = sent(batch_request_body(asked));
    ASSERT_EQ(identifiers.size(), 2u) << text;
    EXPECT_EQ(identifiers[0], (std::vector<std::pair<std::string, std::string>>{{"id", text}}));
    EXPECT_EQ(identifiers[1], (std::vector<std::pair<std::string, std::string>>{
                                  {"set", text}, {"collector_number", text + "1"}}));
  }
}

// Set codes are compared without case, ids and numbers exactly, and the first spelling stays: of
// six asked, "NEO" 7 and the second "x" drop out, which leaves four.
TEST(BatchRequestBody, OneIdentifierPerCard) {
  std::vector<CardIdentifier> asked = {by_number("neo", "7"),
                                       by_number("NEO", "7"),
                                       by_number("neo", "7a"),
                                       by_id("x"),
                                       by_id("x"),
                                       by_id("X")};
  auto identifiers = sent(batch_request_body(asked));
  ASSERT_EQ(identifiers.size(), 4u);
  EXPECT_EQ(identifiers[0][0].second, "neo");
  EXPECT_EQ(identifiers[1][1].second, "7a");
  EXPECT_EQ(identifiers[2][0].second, "x");
  EXPECT_EQ(identifiers[3][0].second, "X");
}

// `rest` goes in before "data", so what a test puts there is met ahead of the cards.
std::string list_of(const std::string& data, const std::string& rest = R"("not_found":[])") {
  return R"({"object":"list",)" + rest + R"(,"data":[)" + data + "]}";
}

// kEn and kJa share set and number, so nothing but the id or the language tells them apart.
const std::string kEn = R"({"id":"en-1","set":"neo","collector_number":"7","lang":"en"})";
const std::string kJa = R"({"id":"ja-1","set":"neo","collector_number":"7","lang":"ja"})";
const std::string kOther = R"({"id":"o-1","set":"abc","collector_number":"70"})";

TEST(BatchMatches, EachAskedCardGetsItsOwnObject) {
  // Matched by the reply's own members, not by position; a set code in any case.
  std::vector<CardIdentifier> asked = {by_number("NEO", "7"), by_number("abc", "7"),
                                       by_number("neo", "7"), by_number("abc", "70")};
  // kOther comes first in the reply but is asked for last, and its number "70" must not satisfy
  // the asked "7".
  std::string body =
      list_of(kOther + ", " + kEn, R"("not_found":[{"set":"abc","collector_number":"7"}])");
  auto matches = batch_matches(body, asked);
  ASSERT_TRUE(matches);
  EXPECT_EQ(*matches,
            (std::vector<std::optional<std::string_view>>{kEn, std::nullopt, kEn, kOther}));
  // The text handed on is the body's own.
  EXPECT_GE((*matches)[0]->data(), body.data());
  EXPECT_LT((*matches)[0]->data(), body.data() + body.size());

  // By id exactly: the printing asked for, in whatever language.
  asked = {by_id("ja-1"), by_id("gone"), by_id("EN-1"), by_id("en-1")};
  // Assigning body invalidates the earlier views; matches is replaced before it is read again.
  body = list_of(kEn + "," + kJa, R"("not_found":[{"id":"gone"}])");  // the matches point into it
  matches = batch_matches(body, asked);
  ASSERT_TRUE(matches);
  EXPECT_EQ(*matches,
            (std::vector<std::optional<std::string_view>>{kJa, std::nullopt, std::nullopt, kEn}));
}

TEST(BatchMatches, ACardNobodyAskedForIsPassedOver) {
  std::vector<CardIdentifier> asked = {by_id("en-1")};
  std::string body = list_of(kOther + "," + kEn);  // the matches point into it
  auto matches = batch_matches(body, asked);
  ASSERT_TRUE(matches);
  EXPECT_EQ(*matches, (std::vector<std::optional<std::string_view>>{kEn}));
  // A sound reply without the asked card still succeeds, with an empty entry for it.
  body = list_of(kOther);
  matches = batch_matches(body, asked);
  ASSERT_TRUE(matches);
  EXPECT_EQ(*matches, (std::vector<std::optional<std::string_view>>{std::nullopt}));
}

TEST(BatchMatches, AReplyThatIsNoWellFormedListIsRefused) {
  std::vector<CardIdentifier> asked = {by_id("en-1")};
  // Several of these hold the asked card whole, yet a fault elsewhere refuses the entire reply.
  // The cut at 60 falls 20 characters into the card, as 40 precede it.
  const std::string bodies[] = {
      "",
      "[]",
      R"({"object":"list"})",                                // no data
      R"({"data":{}})",                                      // data no array
      R"({"data":[1]})",                                     // an element no object
      R"({"data":[],"data":[])" + kEn + "]}",                // twice
      list_of(kEn).substr(0, 60),                            // cut off
      R"({"object":"list","data":[)" + kEn,                  // cut off after a card
      R"({"object":"list","data":[)" + kEn + "]\n\n",        // cut off before its end
      list_of(kEn, R"("not_found":[{"id":tru}])"),           // a member not visited
      list_of(R"({"id":"en-1","set":"neo","x":[1,}])"),      // inside a card
      list_of(R"({"id":"en-1","set":"neo","x":"\ud800"})"),  // a lone surrogate
      list_of(kEn, R"("warnings":["a)"),
  };
  for (const std::string& body : bodies) {
    EXPECT_FALSE(batch_matches(body, asked)) << body;
  }
  // Checked without recursion: a reply may nest as deep as it is long.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_TRUE(batch_matches(list_of(kEn, R"("warnings":)" + deep), asked));
  EXPECT_TRUE(batch_matches(list_of(R"({"id":"en-1","x":)" + deep + "}"), asked));
  // Dropping one opening bracket leaves the nesting unbalanced, so depth is tolerated but a
  // mismatch is not.
  EXPECT_FALSE(batch_matches(list_of(kEn, R"("warnings":)" + deep.substr(1)), asked));
  EXPECT_TRUE(batch_matches(" \n" + list_of(kEn) + "\n", asked));
  EXPECT_TRUE(batch_matches(list_of(kEn) + "{}", asked));
}

}  // namespace
}  // namespace varko
