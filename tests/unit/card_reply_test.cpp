#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sample_reply.h"
#include "varko/card_reply.h"

namespace varko {
namespace {

// One row of the table. The two pointers own nothing, so what they point at has to outlive the
// run: string literals, or the namespace-level kNested strings.
struct ReplyCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique in the table and made
  // of letters, digits and underscores.
  const char* name;
  const char* body;
  std::function<void(const Card&)> check;
};

class ReplyDecoding : public testing::TestWithParam<ReplyCase> {};

// Compared with an optional list such as Games or Colors, the result is unequal when the optional
// is empty, so those checks need no has_value first.
std::vector<Text> texts(std::initializer_list<std::string_view> items) {
  std::vector<Text> out;
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(text);
  return out;
}

// The list is spliced in as raw JSON. A member stands on either side of it, so a check can see
// that decoding went on to lang after the list was kept or dropped.
std::string with_keywords(const std::string& list) {
  return R"({"name":"A","keywords":)" + list + R"(,"lang":"en"})";
}

// 99 levels is the deepest list kept (100 with the document); deeper ones once overflowed the
// stack.
const std::string kNestedAtLimit = with_keywords(repeated("[", 99) + repeated("]", 99));
// One level more than kNestedAtLimit: 100 lists inside the document make 101 levels.
const std::string kNestedPastLimit = with_keywords(repeated("[", 100) + repeated("]", 100));
const std::string kNestedObjects =
    with_keywords("[" + repeated(R"({"a":)", 100000) + "1" + repeated("}", 100000) + "]");

TEST_P(ReplyDecoding, Decodes) {
  GetParam().check(card_from_reply(GetParam().body));
}

const ReplyCase kReplyCases[] = {
    // A price is known only where the reply gives it as a decimal number in text.
    {"NoPrices", R"({"id":"a"})", [](const Card& c) { EXPECT_EQ(c.Prices, Prices{}); }},
    {"EurNull", R"({"prices":{"eur":null,"eur_foil":"2.5"}})",
     [](const Card& c) {
       EXPECT_EQ(c.Prices, (Prices{0.0, 2.5, false, true}));
     }},
    {"EurText", R"({"prices":{"eur":"1.50"}})",
     [](const Card& c) {
       EXPECT_EQ(c.Prices, (Prices{1.5, 0.0, true, false}));
     }},
    {"EurZero", R"({"prices":{"eur":"0.00","eur_foil":null}})",
     [](const Card& c) {
       EXPECT_EQ(c.Prices, (Prices{0.0, 0.0, true, false}));
     }},
    {"EurNotANumber", R"({"prices":{"eur":"abc","eur_foil":"nan"}})",
     [](const Card& c) { EXPECT_EQ(c.Prices, Prices{}); }},
    {"EurAsNumber", R"({"prices":{"eur":1.5}})",
     [](const Card& c) { EXPECT_EQ(c.Prices, Prices{}); }},
    {"PricesNull", R"({"prices":null})", [](const Card& c) { EXPECT_EQ(c.Prices, Prices{}); }},
    {"CollectorNumber", R"({"collector_number":"42"})",
     [](const Card& c) { EXPECT_EQ(c.CollectorNumber, 42); }},
    {"CollectorNumberWithLetter", R"({"collector_number":"12a","name":"after"})",
     [](const Card& c) {
       EXPECT_EQ(c.CollectorNumber, 0);
       EXPECT_EQ(c.Name, "after");
     }},
    {"CollectorNumberFraction", R"({"collector_number":"7.5"})",
     [](const Card& c) { EXPECT_EQ(c.CollectorNumber, 0); }},
    {"CollectorNumberNotText", R"({"collector_number":42})",
     [](const Card& c) { EXPECT_EQ(c.CollectorNumber, 0); }},
    {"CmcInteger", R"({"cmc":3})", [](const Card& c) { EXPECT_EQ(c.Cmc, 3); }},
    {"CmcIntegralFraction", R"({"cmc":3.0})", [](const Card& c) { EXPECT_EQ(c.Cmc, 3); }},
    {"CmcExponent", R"({"cmc":1e3})", [](const Card& c) { EXPECT_EQ(c.Cmc, 1000); }},
    {"CmcFractional", R"({"cmc":0.5})", [](const Card& c) { EXPECT_EQ(c.Cmc, 0); }},
    {"CmcOutOfRange", R"({"cmc":1e30,"edhrec_rank":9223372036854775808})",
     [](const Card& c) {
       EXPECT_EQ(c.Cmc, 0);
       EXPECT_EQ(c.EdhrecRank, 0);
     }},
    {"EdhrecRankLowest", R"({"edhrec_rank":-9223372036854775808})",
     [](const Card& c) { EXPECT_EQ(c.EdhrecRank, INT64_MIN); }},
    {"EmptyList", R"({"games":[]})",
     [](const Card& c) {
       ASSERT_TRUE(c.Games.has_value());
       EXPECT_TRUE(c.Games->empty());
       EXPECT_FALSE(c.Colors.has_value());
     }},
    {"NullList", R"({"games":["paper"],"games":null})",
     [](const Card& c) { EXPECT_FALSE(c.Games.has_value()); }},
    {"ListElementOfOtherKind", R"({"colors":["R",1,"G"]})",
     [](const Card& c) {
       EXPECT_EQ(c.Colors, texts({"R", "", "G"}));
     }},
    {"NullLeavesText", R"({"name":"A","name":null})",
     [](const Card& c) { EXPECT_EQ(c.Name, "A"); }},
    {"CapitalisedMember", R"({"Name":"Fury Sliver"})",
     [](const Card& c) { EXPECT_EQ(c.Name, "Fury Sliver"); }},
    {"WrongKindSkipped", R"({"name":5,"booster":"yes","image_uris":[1],"lang":"en"})",
     [](const Card& c) {
       EXPECT_EQ(c.Name, "");
       EXPECT_FALSE(c.Booster);
       EXPECT_EQ(c.ImageUris, ImageUris{});
       EXPECT_EQ(c.Lang, "en");
     }},
    {"MalformedKeepsWhatCameBefore", R"({"name":"A","lang":"en","booster":tru,"rarity":"rare"})",
     [](const Card& c) {
       EXPECT_EQ(c.Name, "A");
       EXPECT_EQ(c.Lang, "en");
       EXPECT_EQ(c.Rarity, "");
     }},
    {"ValueBeyondReachIsSkipped",
     R"({"keywords":[1e400,"Flash"],"multiverse_ids":[-1e400],"cmc":1e400,"name":"After"})",
     [](const Card& c) {
       ASSERT_TRUE(c.Keywords.has_value());
       EXPECT_EQ(c.Keywords->json(), R"({ "0" : null, "1" : "Flash" })");
       EXPECT_EQ(c.MultiverseIds->json(), R"({ "0" : null })");
       EXPECT_EQ(c.Cmc, 0);
       EXPECT_EQ(c.Name, "After");
     }},
    // A lone surrogate escape in a text is U+FFFD, the rest of the text kept; a pair is a
    // character.
    {"LoneSurrogatesReplaced",
     R"({"name":"Fury \ud800Sliver","type_line":"\udc00x\ud83d\ude00\ud800\ud800",)"
     R"("mana_cost":"\ud800","oracle_text":"a\ud83d\n\"\\\u00e9","artist_ids":["\udfff","x"],)"
     R"("image_uris":{"png":"p\udbff"},"lang":"en",)"
     R"("keywords":["a\ud800b",{"k":"\udc00","\udbff":["\ud800"]}]})",
     [](const Card& c) {
       EXPECT_EQ(c.Name, "Fury \uFFFDSliver");
       EXPECT_EQ(c.TypeLine, "\uFFFDx\U0001F600\uFFFD\uFFFD");
       EXPECT_EQ(c.ManaCost, "\uFFFD");
       EXPECT_EQ(c.OracleText, "a\uFFFD\n\"\\\u00e9");
       EXPECT_EQ(c.ArtistIds, texts({"\uFFFD", "x"}));
       EXPECT_EQ(c.ImageUris.Png, "p\uFFFD");
       EXPECT_EQ(c.Lang, "en");
       // In a list of any too, and in its documents' texts and member names.
       ASSERT_TRUE(c.Keywords.has_value());
       EXPECT_EQ(
           c.Keywords->json(),
           "{ \"0\" : \"a\uFFFDb\", \"1\" : { \"k\" : \"\uFFFD\", \"\uFFFD\" : [ \"\uFFFD\" ] } }");
     }},
    {"CutOffDecodesNothing", R"({"id":"a","name":"A","lang":"en","set":")",
     [](const Card& c) { EXPECT_EQ(c, Card{}); }},
    {"WhatFollowsTheValueIsNotRead",
     "{\"id\":\"t1\",\"name\":\"x}\\\"\",\"games\":[\"a]\"]} garbage\"abc\n\xff\xfe",
     [](const Card& c) {
       EXPECT_EQ(c.ID, "t1");
       EXPECT_EQ(c.Name, "x}\"");
       EXPECT_EQ(c.Games, texts({"a]"}));
     }},
    {"NotAnObject", R"(["name","A"])", [](const Card& c) { EXPECT_EQ(c, Card{}); }},
    {"InvalidUtf8", "{\"name\":\"\xff\"}", [](const Card& c) { EXPECT_EQ(c.Name, ""); }},
    {"AnyListKeepsKinds", R"({"keywords":["Flying",2,true,null,[1],{"a":"b"}]})",
     [](const Card& c) {
       ASSERT_TRUE(c.Keywords.has_value());
       EXPECT_EQ(c.Keywords->json(),
                 R"({ "0" : "Flying", "1" : 2.0, "2" : true, "3" : null, "4" : [ 1.0 ], )"
                 R"("5" : { "a" : "b" } })");
     }},
    {"RepeatedNameInAnyListObject", R"({"keywords":[{"a":1,"b":[{"c":1,"c":"x"}],"a":2}]})",
     [](const Card& c) {
       ASSERT_TRUE(c.Keywords.has_value());
       EXPECT_EQ(c.Keywords->json(), R"({ "0" : { "a" : 2.0, "b" : [ { "c" : "x" } ] } })");
     }},
    {"NestingAtTheLimitKept", kNestedAtLimit.c_str(),
     [](const Card& c) {
       EXPECT_TRUE(c.Keywords.has_value());
       EXPECT_EQ(c.Lang, "en");
     }},
    {"NestingPastTheLimitDropsTheList", kNestedPastLimit.c_str(),
     [](const Card& c) {
       EXPECT_FALSE(c.Keywords.has_value());
       EXPECT_EQ(c.Name, "A");
       EXPECT_EQ(c.Lang, "en");
     }},
    {"DeeplyNestedObjects", kNestedObjects.c_str(),
     [](const Card& c) {
       EXPECT_FALSE(c.Keywords.has_value());
       EXPECT_EQ(c.Lang, "en");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplyDecoding, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first value is checked whole, what decoding skips included; valid JSON that the reader
// cannot hold (1e400, lone surrogates) is well formed.
TEST(ReplyDecoding, TellsWhetherTheFirstValueIsWellFormed) {
  // Balanced as it stands; deep.substr(1) lacks one opening bracket, so its last ] has nothing to
  // close.
  const std::string deep = repeated("[", 100000) + repeated("]", 100000);
  // Each body comes with whether its first value is a well-formed object: "[]" is sound JSON and
  // still false, while the unfinished second object after {"id":"a"} changes nothing.
  const std::pair<std::string, bool> cases[] = {
      {R"({"id":"a","name":"A"})", true},
      {R"({"id":"a","mana_cost":"\ud800","\udfff":"x","cmc":1e400,"x":-1e-400})", true},
      {R"({"a":[] ,"b":{}, "c" : [ {} , [ ] ],"d":[true,false,null,"\"\\\/\b\f\n\r\t\u00e9"]})",
       true},
      {R"({"a":0,"b":-0.5e+3,"c":99999999999999999999,"d":1E-2})", true},
      {R"({"id":"a"} {"id":"b")", true},
      {R"({"id":"a","x":)" + deep + "}", true},
      {R"({"id":"a","x":)" + deep.substr(1) + "}", false},
      {R"({"id":"a","booster":tru,"name":"A"})", false},
      {R"({"id":"a","mtgo_id":tru,"name":"A"})", false},
      {R"({"id":"a","x":[1,{"y":nul}]})", false},
      {R"({"id":"a","x":nullx})", false},
      {R"({"id":"a","x":1.2.3})", false},
      {R"({"id":"a","x":01})", false},
      {R"({"id":"a","x":-})", false},
      {R"({"id":"a","x":.5})", false},
      {R"({"id":"a","x":"\q"})", false},
      {R"({"id":"a","x":"\u12g4"})", false},
      {R"({"\q":1})", false},
      {R"({"id":"a","x":[1 2]})", false},
      {R"({"id":"a","x":[1,]})", false},
      {R"({"id":"a","x":1,})", false},
      {R"({"id":"a","x" 1})", false},
      {R"({"id":"a","x":"y":1})", false},
      {R"({"id":"a","x":[1,2}]})", false},
      {R"({1:2})", false},
      {R"({"id":"a","name":"A")", false},
      {R"( {"id":"a","name":"A"]} )", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& [body, expected] : cases) {
    // Starts as the opposite of what is expected, so a call that leaves read untouched fails the
    // case.
    ReplyRead read = expected ? ReplyRead::Malformed : ReplyRead::Whole;
    card_from_reply(body, &read);
    EXPECT_EQ(read == ReplyRead::Whole, expected) << body.substr(0, 80);
  }
}

// What names the card cannot be guessed at: a lone surrogate in its id, set code or collector
// number makes the reply no card.
TEST(ReplyDecoding, LoneSurrogateInWhatNamesTheCardIsMalformed) {
  const std::string whole = R"({"id":"a","set":"neo","collector_number":"42","name":"\ud800"})";
  ReplyRead read = ReplyRead::Malformed;
  EXPECT_EQ(card_from_reply(whole, &read).Name, "\uFFFD");
  EXPECT_EQ(read, ReplyRead::Whole);
  for (const char* body : {R"({"id":"a\ud800","set":"neo","collector_number":"42"})",
                           R"({"id":"a","set":"ne\udc00o","collector_number":"42"})",
                           R"({"id":"a","set":"neo","collector_number":"4\ud8002"})"}) {
    // Set anew for each body, or the Malformed of the one before would pass for this one's.
    read = ReplyRead::Whole;
    card_from_reply(body, &read);
    EXPECT_EQ(read, ReplyRead::Malformed) << body;
  }
}

// A price is read only as the card service writes one: digits, and a fraction after a point.
// Anything else, a negative price included, is no price; "-0" is 0.
TEST(ReplyDecoding, PriceTextIsOnePlainDecimalNumber) {
  const std::string many_digits(400, '9');
  // This is 1e-401, below the smallest double above zero, about 4.9e-324. A price that only rounds
  // to 0 is unknown, unlike "0.00", which is written as zero.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"12.50", 12.5},
      {"0.25", 0.25},
      {"12", 12},
      {"0012", 12},
      {"0.00", 0},
      {"-0", 0},
      {"-0.00", 0},
      {"-1.00", std::nullopt},
      {"-.5", std::nullopt},
      {"5.", std::nullopt},
      {".5", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
      {"25e-1", std::nullopt},
      {"0e99999", std::nullopt},
      {"0x10", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"inf", std::nullopt},
      {"-nan", std::nullopt},
      {"1.2.3", std::nullopt},
      {many_digits, std::nullopt},  // past the double range
      {tiny, std::nullopt},         // rounds to 0
  };
  for (const auto& [text, expected] : cases) {
    // Both prices get the same text, so the two members are held to one rule. The text goes in
    // unescaped, which works as long as no case has a quote or a backslash.
    Card card =
        card_from_reply(R"({"prices":{"eur":")" + text + R"(","eur_foil":")" + text + R"("}})");
    const std::string shown = text.substr(0, 20);
    EXPECT_EQ(card.Prices.EurKnown, expected.has_value()) << shown;
    EXPECT_EQ(card.Prices.EurFoilKnown, expected.has_value()) << shown;
    EXPECT_EQ(card.Prices.Eur, expected.value_or(0)) << shown;
    // The comparison above lets -0.0 through, as it equals 0.0; only the sign bit shows whether
    // "-0" and "-0.00" lost their minus.
    EXPECT_FALSE(std::signbit(card.Prices.Eur)) << shown;  // printed as -0.00 else
  }
}

TEST(ReplyDecoding, RealisticReply) {
  Card card = card_from_reply(kSampleReply);
  EXPECT_EQ(card.ID, "0000579f-7b35-4ed3-b44c-db2a538066fe");
  EXPECT_EQ(card.Name, "Fury Sliver");
  EXPECT_EQ(card.Cmc, 6);
  EXPECT_EQ(card.CollectorNumber, 157);
  EXPECT_EQ(card.EdhrecRank, 6012);
  EXPECT_EQ(card.Set, "tsp");
  EXPECT_EQ(card.SetName, "Time Spiral");
  EXPECT_EQ(card.TypeLine, "Creature — Sliver");
  EXPECT_EQ(card.Prices, (Prices{0.20, 1.55, true, true}));
  EXPECT_EQ(card.ImageUris.ArtCrop, "https://cards.scryfall.io/art_crop/front/0/0/0000579f.jpg");
  EXPECT_EQ(card.Legalities.Paupercommander, "restricted");
  EXPECT_EQ(card.RelatedUris.TcgplayerInfiniteDecks,
            "https://infinite.tcgplayer.com/search?q=fury+sliver&view=decks");
  EXPECT_EQ(card.PurchaseUris.Cardhoarder, "https://www.cardhoarder.com/cards/25527");
  EXPECT_EQ(card.Finishes, texts({"nonfoil", "foil"}));
  ASSERT_TRUE(card.MultiverseIds.has_value());
  // The id comes back as a double, as numbers in such lists do.
  EXPECT_EQ(card.MultiverseIds->json(), R"({ "0" : 109722.0 })");
  EXPECT_TRUE(card.Booster);
  EXPECT_TRUE(card.HighresImage);
  // The bookkeeping is the program's own: a reply never fills it.
  EXPECT_EQ(card.VarkoCount, 0);
  EXPECT_FALSE(card.VarkoPrices.has_value());
}

}  // namespace
}  // namespace varko
