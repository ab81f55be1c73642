/*
 * Checks the conversion between a Card and its stored BSON document in both directions. Cards
 * built from a reply go through card_to_document, where the element types, the nulls and the round
 * trip are examined; documents written as extended JSON go through from_json into
 * card_from_document, which yields a whole Card or a part such as CardLine or RefreshTarget, or
 * else an error naming the key. Tables of cases carry most of the number rules, and the last test
 * damages single bytes of sound documents to see that reading fails instead of losing fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sample_reply.h"
#include "varko/base/document.h"
#include "varko/card_document.h"
#include "varko/card_reply.h"

namespace varko {
namespace {

// The reply supplies the printed card, and the varko fields are set by hand. Both times have a
// fraction of a second (.123 and .456), so a round trip that cut them to whole seconds would show.
Card sample_card() {
  Card card = card_from_reply(kSampleReply);
  card.VarkoCount = 2;
  card.VarkoCreated = Timestamp(std::chrono::milliseconds(1700000000123));
  card.VarkoUpdated = Timestamp(std::chrono::milliseconds(1700000000456));
  card.VarkoPrices = std::vector<PriceEntry>{{card.VarkoCreated, 0.2}, {card.VarkoUpdated, 0.25}};
  return card;
}

// The document that canonical extended JSON `json` describes; it holds nothing when `json` does
// not parse, and `error` says why.
Document from_json(const char* json, bson_error_t& error) {
  // The length -1 makes libbson measure the text up to its terminating NUL. Wrapped values such as
  // {"$numberInt":"3"} fix the BSON type, which plain JSON numbers leave to the parser.
  return Document(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
}

// Steps into lists by index, as in "varko_prices.0.date". BSON_TYPE_EOD stands for a path that is
// not there, which keeps it distinct from a key stored as null.
bson_type_t type_of(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &found)) {
    return BSON_TYPE_EOD;
  }
  return bson_iter_type(&found);
}

TEST(StoredDocument, ValueTypes) {
  Document doc = card_to_document(sample_card());
  // These types are the stored format, which queries and other readers meet: cmc is a 64-bit
  // integer, for instance, while the elements of multiverseids are doubles.
  const std::pair<const char*, bson_type_t> expected[] = {
      {"varko_count", BSON_TYPE_INT64},
      {"varko_prices", BSON_TYPE_ARRAY},
      {"varko_prices.0", BSON_TYPE_DOCUMENT},
      {"varko_prices.0.date", BSON_TYPE_DATE_TIME},
      {"varko_prices.0.value", BSON_TYPE_DOUBLE},
      {"varko_created", BSON_TYPE_DATE_TIME},
      {"varko_updated", BSON_TYPE_DATE_TIME},
      {"cmc", BSON_TYPE_INT64},
      {"collectornumber", BSON_TYPE_INT64},
      {"booster", BSON_TYPE_BOOL},
      {"_id", BSON_TYPE_UTF8},
      {"artistids", BSON_TYPE_ARRAY},
      {"multiverseids.0", BSON_TYPE_DOUBLE},
      {"keywords", BSON_TYPE_ARRAY},
      {"prices.eur", BSON_TYPE_DOUBLE},
      {"legalities.vintage", BSON_TYPE_UTF8},
      {"printedname", BSON_TYPE_UTF8},
      {"imageuris", BSON_TYPE_DOCUMENT},
  };
  for (const auto& [key, type] : expected) EXPECT_EQ(type_of(doc.get(), key), type) << key;
}

// An empty list and no list stay two different things in the store. The games array is shown to be
// empty by its lacking an element 0; colors, which the reply does not mention, becomes null. A
// price has no such third state: without one in the reply, prices.eur is still a double.
TEST(StoredDocument, AbsentListIsNullEmptyListIsArray) {
  Card card = card_from_reply(R"({"id":"x","games":[]})");
  Document doc = card_to_document(card);
  EXPECT_EQ(type_of(doc.get(), "games"), BSON_TYPE_ARRAY);
  EXPECT_EQ(type_of(doc.get(), "games.0"), BSON_TYPE_EOD);
  EXPECT_EQ(type_of(doc.get(), "colors"), BSON_TYPE_NULL);
  EXPECT_EQ(type_of(doc.get(), "varko_prices"), BSON_TYPE_NULL);
  EXPECT_EQ(type_of(doc.get(), "prices.eur"), BSON_TYPE_DOUBLE);
}

TEST(StoredDocument, RoundTrips) {
  // A full card, one with nothing set, and one whose empty lists stand beside absent ones. The
  // loop takes copies because the flags of each card are changed below.
  for (Card card : {sample_card(), Card{}, card_from_reply(R"({"games":[],"keywords":[]})")}) {
    // The document is a temporary, gone at the end of this statement, so the comparison below
    // needs a card that stands on its own.
    Expected<Card> read = card_from_document(card_to_document(card).get());
    ASSERT_TRUE(read) << read.error().message;
    // Whether the reply gave each price is not stored.
    card.Prices.EurKnown = card.Prices.EurFoilKnown = false;
    EXPECT_EQ(*read, card);
  }
}

TEST(StoredDocument, KnownPricesOnly) {
  // The members are Eur, EurFoil and their two known flags. The flag decides, not the amount: a
  // known 0.0 is written, an unknown price gets no key, so an update made from this leaves the
  // stored one as it was. The dotted keys name single members rather than replacing the whole
  // record.
  const std::pair<Prices, const char*> cases[] = {
      {{1.5, 3.25, true, true}, R"({ "prices.eur" : 1.5, "prices.eurfoil" : 3.25 })"},
      {{1.5, 0.0, true, false}, R"({ "prices.eur" : 1.5 })"},
      {{0.0, 3.25, false, true}, R"({ "prices.eurfoil" : 3.25 })"},
      {{0.0, 0.0, true, false}, R"({ "prices.eur" : 0.0 })"},
      {{}, "{ }"},
  };
  for (const auto& [prices, expected] : cases) {
    Document set;
    append_known_prices(set.get(), prices);
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(set.json(), expected);
  }
}

struct ReadCase {
  const char* name;
  const char* json;   // canonical extended JSON of a stored document
  // Given without the leading "error decoding key ", which the test puts in front.
  const char* error;  // why it cannot be read; null when it reads
  // Looks at the card that was read; null in the cases that expect an error.
  std::function<void(const Card&)> check;
};

class StoredReading : public testing::TestWithParam<ReadCase> {};

TEST_P(StoredReading, Reads) {
  bson_error_t error;
  Document doc = from_json(GetParam().json, error);
  // Stops at a mistake in the case's own JSON, which would otherwise pass for a failure of the
  // reader.
  ASSERT_NE(doc.get(), nullptr) << error.message;
  Expected<Card> card = card_from_document(doc.get());
  // One comparison covers both outcomes, with an empty text standing for success: an unexpected
  // error prints its message, and an unexpected success shows up against the expected one.
  EXPECT_EQ(card ? std::string() : card.error().message,
            GetParam().error ? std::string("error decoding key ") + GetParam().error : "");
  // The card is tested again because the expectation above does not end the test, and a failed
  // result holds no card to look at.
  if (card && GetParam().check) GetParam().check(*card);
}

// Counts are probed at the edge of the range: 9223372036854775807 (2^63 - 1) reads, one more
// fails. No double equals 2^63 - 1, so the double case uses 2^63, the first one too large.
// Decimals count by value, not by spelling: "4.0" is 4 and "1E+2" is 100. For prices, 1E-6000 is
// too small for a double and becomes 0, while 1E+6000 is too large and fails. Errors name the
// innermost key: "eur" for prices.eur, "games" for an element of that list.
const ReadCase kReadCases[] = {
    {"Int32Count", R"({"varko_count":{"$numberInt":"3"}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.VarkoCount, 3); }},
    {"IntegralDoubleCount", R"({"varko_count":{"$numberDouble":"4.0"}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.VarkoCount, 4); }},
    {"FractionalDoubleCount", R"({"varko_count":{"$numberDouble":"1.5"}})",
     "varko_count: a number with a fraction cannot be read as an integer", nullptr},
    {"DecimalCount", R"({"varko_count":{"$numberDecimal":"3"}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.VarkoCount, 3); }},
    {"DecimalCountWithPoint", R"({"varko_count":{"$numberDecimal":"4.0"}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.VarkoCount, 4); }},
    {"DecimalCountWithExponent", R"({"varko_count":{"$numberDecimal":"1E+2"}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.VarkoCount, 100); }},
    {"LargestDecimalCount", R"({"varko_count":{"$numberDecimal":"9223372036854775807"}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.VarkoCount, INT64_MAX); }},
    {"DecimalCountPastTheRange", R"({"varko_count":{"$numberDecimal":"9223372036854775808"}})",
     "varko_count: a number past the 64-bit range cannot be read as an integer", nullptr},
    {"FractionalDecimalCount", R"({"varko_count":{"$numberDecimal":"2.5"}})",
     "varko_count: a number with a fraction cannot be read as an integer", nullptr},
    {"DecimalNaNCount", R"({"varko_count":{"$numberDecimal":"NaN"}})",
     "varko_count: expected an integer", nullptr},
    // Whole, but past the 64-bit range, however stored; NaN is no number at all.
    {"HugeDoubleCount", R"({"varko_count":{"$numberDouble":"1e300"}})",
     "varko_count: a number past the 64-bit range cannot be read as an integer", nullptr},
    {"DoubleCountOf2To63", R"({"varko_count":{"$numberDouble":"9223372036854775808"}})",
     "varko_count: a number past the 64-bit range cannot be read as an integer", nullptr},
    {"InfiniteCount", R"({"varko_count":{"$numberDouble":"-Infinity"}})",
     "varko_count: a number past the 64-bit range cannot be read as an integer", nullptr},
    {"DecimalCountOf1E30", R"({"varko_count":{"$numberDecimal":"1E+30"}})",
     "varko_count: a number past the 64-bit range cannot be read as an integer", nullptr},
    {"NaNCount", R"({"varko_count":{"$numberDouble":"NaN"}})", "varko_count: expected an integer",
     nullptr},
    {"MinKeyCount", R"({"varko_count":{"$minKey":1}})", "varko_count: expected an integer",
     nullptr},
    {"DecimalPrice", R"({"prices":{"eur":{"$numberDecimal":"2.25"}}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.Prices.Eur, 2.25); }},
    {"TinyDecimalPrice", R"({"prices":{"eur":{"$numberDecimal":"1E-6000"}}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.Prices.Eur, 0.0); }},
    {"IntegerPrice", R"({"prices":{"eur":{"$numberLong":"2"}}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.Prices.Eur, 2.0); }},
    // A price is a finite number: it would print as nan, inf or 309 digits.
    {"NaNPrice", R"({"prices":{"eur":{"$numberDouble":"NaN"}}})", "eur: expected a number",
     nullptr},
    {"InfinitePrice", R"({"prices":{"eur":{"$numberDouble":"Infinity"}}})",
     "eur: expected a finite number", nullptr},
    {"DecimalNaNPrice", R"({"prices":{"eurfoil":{"$numberDecimal":"-NaN"}}})",
     "eurfoil: expected a number", nullptr},
    {"DecimalPriceOfInfinity", R"({"prices":{"eur":{"$numberDecimal":"-Infinity"}}})",
     "eur: expected a finite number", nullptr},
    {"DecimalPricePastTheDoubleRange", R"({"prices":{"eur":{"$numberDecimal":"1E+6000"}}})",
     "eur: expected a finite number", nullptr},
    {"LargestDoubleAsDecimalPrice",
     R"({"prices":{"eur":{"$numberDecimal":"1.797693134862315708145274237317044E+308"}}})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.Prices.Eur, std::numeric_limits<double>::max()); }},
    {"CodePrice", R"({"prices":{"eur":{"$code":"1"}}})", "eur: expected a number", nullptr},
    {"NaNInPriceHistory", R"({"varko_prices":[{"value":{"$numberDouble":"NaN"}}]})",
     "value: expected a number", nullptr},
    {"TextInBoolean", R"({"booster":"yes"})", "booster: expected a boolean", nullptr},
    {"NumberInText", R"({"name":{"$numberInt":"1"}})", "name: expected a string", nullptr},
    {"TextInDate", R"({"varko_created":"today"})", "varko_created: expected a UTC date-time",
     nullptr},
    {"TextInRecord", R"({"prices":"cheap"})", "prices: expected an embedded document", nullptr},
    {"UnknownKeysSkipped", R"({"extra":{"a":1},"name":"Foo"})", nullptr,
     [](const Card& c) { EXPECT_EQ(c.Name, "Foo"); }},
    {"NullList", R"({"games":null,"name":null})", nullptr,
     [](const Card& c) {
       // Null in a list field leaves the list absent, not empty; null in a text field gives the
       // empty text.
       EXPECT_FALSE(c.Games.has_value());
       EXPECT_EQ(c.Name, "");
     }},
    {"MissingKeysLeaveZero", R"({})", nullptr, [](const Card& c) { EXPECT_EQ(c, Card{}); }},
    {"NumberInTextList", R"({"games":["paper",{"$numberInt":"1"}]})", "games: expected a string",
     nullptr},
    {"PriceEntryWithoutDate", R"({"varko_prices":[{"value":{"$numberDouble":"0.5"}}]})", nullptr,
     [](const Card& c) {
       // Guards the access below, as an absent history has no element to look at. A failed ASSERT
       // leaves just this lambda, which is why it has to return void.
       ASSERT_TRUE(c.VarkoPrices.has_value());
       // A key missing from a nested record leaves its zero value too, here the default Timestamp.
       EXPECT_EQ(c.VarkoPrices->at(0), (PriceEntry{Timestamp{}, 0.5}));
     }},
};

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StoredReading, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A part reads its own fields and passes over the others, inside the prices too, where a whole
// card would fail; a field of its own that cannot be read fails it as it fails the card.
TEST(StoredParts, ReadOnlyTheirFields) {
  bson_error_t error;
  // oracletext is a number and eurfoil a text, both unreadable for a whole card; CardLine needs
  // neither of them, though eurfoil sits right beside the eur that it does read.
  Document foreign = from_json(
      R"({"_id":{"$oid":"64b7f0c2a1e4d3b2c1a09f8e"},"name":"Foo","set":"abc","oracletext":7,)"
      R"("prices":{"eurfoil":"n/a","eur":{"$numberDouble":"1.5"}}})",
      error);
  ASSERT_NE(foreign.get(), nullptr) << error.message;
  Expected<CardLine> line = card_from_document<CardLine>(foreign.get());
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ((std::tuple{line->Name.str(), line->Set.str(), line->Eur}),
            (std::tuple{"Foo", "abc", 1.5}));
  // The counterpart: the same document fails as a whole card, so the part succeeded by passing
  // over those fields and not because they are readable.
  EXPECT_FALSE(card_from_document(foreign.get()).has_value());

  Document text_price = from_json(R"({"name":"Foo","prices":{"eur":"1.50"}})", error);
  ASSERT_NE(text_price.get(), nullptr) << error.message;
  // Here the unreadable value is the part's own field, and the error reads just as it does for a
  // card.
  Expected<CardLine> failed = card_from_document<CardLine>(text_price.get());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "error decoding key eur: expected a number");

  // A "prices" that is no document holds no price, an array as well as text.
  Document listed =
      from_json(R"({"name":"Foo","prices":[{"eur":{"$numberDouble":"1.5"}}]})", error);
  ASSERT_NE(listed.get(), nullptr) << error.message;
  // The part is more lenient here than the whole card, for which a text under "prices" is an
  // error. The 1.5 inside the list is not picked up either.
  Expected<CardLine> unpriced = card_from_document<CardLine>(listed.get());
  ASSERT_TRUE(unpriced) << unpriced.error().message;
  EXPECT_EQ(unpriced->Eur, 0.0);
}

// `update` tells from its find whether the stored prices are a document whose members it can set.
TEST(StoredParts, RefreshTargetTellsWhetherPricesAreADocument) {
  // An empty document counts, since members can be set in it. A list does not, even with a priced
  // document inside: the server cannot set "prices.eur" in an array.
  const std::pair<const char*, bool> cases[] = {
      {R"({"prices":{"eur":{"$numberDouble":"1.5"}}})", true},
      {R"({"prices":{}})", true},
      {R"({})", false},
      {R"({"prices":null})", false},
      {R"({"prices":"n/a"})", false},
      {R"({"prices":[{"eur":{"$numberDouble":"1.5"}}]})", false},
  };
  for (const auto& [json, record] : cases) {
    bson_error_t error;
    Document doc = from_json(json, error);
    ASSERT_NE(doc.get(), nullptr) << error.message;
    Expected<RefreshTarget> target = card_from_document<RefreshTarget>(doc.get());
    ASSERT_TRUE(target) << json;
    EXPECT_EQ(target->PricesRecord, record) << json;
  }
  // A part taken from a Card in memory says true even for an empty card, because card_to_document
  // writes the prices as a document. Reading the stored document {} gives false, as the table
  // shows.
  EXPECT_TRUE(part_of<RefreshTarget>(Card{}).PricesRecord);
}

// libbson's iterator ends quietly at a corrupt element; such a document once read as a card that
// had lost every field after it. bson_validate alone misses corruption after a string that is not
// UTF-8.
TEST(StoredReading, CorruptDocumentFails) {
  // Offsets follow the layout of BSON: a type byte, the key, and for a text a four-byte
  // little-endian length, the characters and a NUL. So "MARK" - 4 is the low byte of the length,
  // which goes from 5 to 127; "booster" - 1 is the element's type; and "MARK" + 5 lies past the
  // NUL, on the closing byte of the enclosing record or list.
  struct Edit {
    const char* needle;  // the byte at needle + offset is overwritten
    int offset;
    uint8_t byte;
  };
  // The damage sits in a known field, under an unknown key, in a nested record and in a list,
  // since skipped elements have to be checked as well as those that are read. In the last case
  // 0x90, a byte that cannot begin a UTF-8 character, comes ahead of the broken length, so a check
  // that stops at the first fault would see just the text.
  const struct {
    const char* name;
    const char* json;
    std::vector<Edit> edits;
  } cases[] = {
      {"TextLengthPastTheEnd",
       R"({"name":"A","lang":"MARK","booster":true})",
       {{"MARK", -4, 0x7f}}},
      {"UnknownElementType", R"({"name":"A","booster":true})", {{"booster", -1, 0x7e}}},
      {"CorruptTextInKeywords", R"({"keywords":["MARK"]})", {{"MARK", -4, 0x7f}}},
      {"CorruptTextUnderUnknownKey", R"({"extra":{"x":"MARK"}})", {{"MARK", -4, 0x7f}}},
      // The closing byte of a nested record or a list, which bson_iter_recurse does not check.
      {"RecordWithoutItsClosingByte", R"({"prices":{"x":"MARK"},"name":"A"})", {{"MARK", 5, 0x39}}},
      {"ListWithoutItsClosingByte", R"({"games":["MARK"],"name":"A"})", {{"MARK", 5, 0x39}}},
      {"CorruptAfterTextNotUtf8",
       R"({"name":"NOT UTF-8","keywords":["MARK"]})",
       {{"NOT UTF-8", 0, 0x90}, {"MARK", -4, 0x7f}}},
  };
  for (const auto& c : cases) {
    bson_error_t error;
    Document source = from_json(c.json, error);
    ASSERT_NE(source.get(), nullptr) << c.name;
    // The undamaged document has to read first, so that the failure below can be put down to the
    // edits.
    ASSERT_TRUE(card_from_document(source.get())) << c.name;

    // Edits go to a copy of the bytes, which must live as long as `corrupt` does.
    std::string bytes(reinterpret_cast<const char*>(bson_get_data(source.get())),
                      source.get()->len);
    for (const Edit& edit : c.edits) {
      // Takes the first occurrence, so a needle must not appear earlier in the document, in a key
      // for example.
      size_t at = bytes.find(edit.needle);
      ASSERT_NE(at, std::string::npos) << c.name;
      bytes[at + edit.offset] = static_cast<char>(edit.byte);
    }
    bson_t corrupt;
    // Borrows the bytes without copying them. It checks the total length and the final byte, which
    // the edits leave alone, so the damaged document gets through to the reader.
    ASSERT_TRUE(
        bson_init_static(&corrupt, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_FALSE(card_from_document(&corrupt).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace varko
