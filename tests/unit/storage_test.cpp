#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bson_allocations.h"
#include "varko/storage/connection_string.h"
#include "varko/storage/storage.h"

namespace varko {
namespace {

// The driver's own handle on the card collection, for the count and the delete that Collection
// does not offer.
using CardsHandle = Handle<mongoc_collection_t, mongoc_collection_destroy>;

CardsHandle cards_of(const Client& client) {
  return CardsHandle(mongoc_client_get_collection(client.get(), "varko", "cards"));
}

// Runs against the disposable server that the test rig names; each test starts with no cards.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("VARKO_TEST_MONGODB_URI");
    if (!uri || !*uri) GTEST_SKIP() << "VARKO_TEST_MONGODB_URI is not set";
    uri_ = uri;
    setenv("MONGODB_URI", uri, 1);
    Client client = storage_connect();
    // scripts/test.sh names the server that it started, or found empty before its tests began;
    // any other may hold somebody's collection, which these tests would delete.
    const char* checked = std::getenv("VARKO_TEST_MONGODB_CHECKED_URI");
    if (!checked || std::string_view(checked) != uri) {
      bson_error_t error;
      int64_t held = mongoc_collection_count_documents(cards_of(client).get(), Document().get(),
                                                       nullptr, nullptr, nullptr, &error);
      ASSERT_GE(held, 0) << "cannot count varko.cards on VARKO_TEST_MONGODB_URI: "
                         << mask_password(error.message, uri_);
      ASSERT_EQ(held, 0) << "VARKO_TEST_MONGODB_URI names a server whose varko.cards holds " << held
                         << " documents; the tests delete every card, so they only run "
                         << "against an empty collection";
    }
    // Only from here on may TearDown delete cards.
    client_ = std::move(client);
    coll_ = open_collection(*client_);
    ASSERT_NO_FATAL_FAILURE(remove_all_cards());
  }

  void TearDown() override {
    if (!client_) return;
    remove_all_cards();  // the next suite starts from an empty collection too
    coll_.reset();
    storage_disconnect(*client_);
  }

  void remove_all_cards() {
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_delete_many(cards_of(*client_).get(), Document().get(), nullptr,
                                              nullptr, &error))
        << "cannot empty varko.cards: " << mask_password(error.message, uri_);
  }

  static Card card(const char* id, const char* set, int64_t number, double eur, int64_t count) {
    Card c;
    c.ID = id;
    c.Name = std::string("Card ") + id;
    c.Set = set;
    c.SetName = std::string("Set ") + set;
    c.CollectorNumber = number;
    c.Prices.Eur = eur;
    c.VarkoCount = count;
    c.VarkoPrices = std::vector<PriceEntry>{{now(), eur}};
    return c;
  }

  std::deque<Card> all_by_id() { return coll_->storage_find(Document(), ascending("_id")); }

  std::string uri_;
  std::optional<Client> client_;
  std::optional<Collection> coll_;
};

TEST_F(Store, AddStampsAndStoresTheCard) {
  Card c = card("a", "abc", 1, 1.25, 1);
  Timestamp before = now();
  ASSERT_EQ(coll_->storage_add(c), std::nullopt);
  EXPECT_GE(c.VarkoUpdated, before);
  std::deque<Card> stored = all_by_id();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], c);
}

TEST_F(Store, SecondAddIsADuplicateKeyAndChangesNothing) {
  Card first = card("a", "abc", 1, 1.25, 1);
  ASSERT_EQ(coll_->storage_add(first), std::nullopt);
  Card again = card("a", "xyz", 9, 9.99, 5);
  MaybeError error = coll_->storage_add(again);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(is_duplicate_key(*error))
      << error->message << " " << error->domain << "/" << error->code;
  std::deque<Card> stored = all_by_id();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], first);
}

TEST_F(Store, FindFiltersAndSorts) {
  for (Card c :
       {card("c", "two", 10, 1, 1), card("a", "one", 9, 1, 1), card("b", "one", 11, 1, 1)}) {
    ASSERT_EQ(coll_->storage_add(c), std::nullopt);
  }
  auto ids = [](const std::deque<Card>& cards) {
    std::vector<std::string> out;
    for (const Card& c : cards) out.push_back(c.ID.str());
    return out;
  };
  Document by_number = ascending("collectornumber");
  EXPECT_EQ(ids(coll_->storage_find(Document(), by_number)),
            (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(ids(coll_->storage_find(Document(BCON_NEW("set", BCON_UTF8("one"))), by_number)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(coll_->storage_find(Document(BCON_NEW("set", BCON_UTF8("ONE"))), by_number).empty());
}

TEST_F(Store, UpdateWithoutMatchChangesNothing) {
  Card c = card("a", "abc", 1, 1.25, 1);
  ASSERT_EQ(coll_->storage_add(c), std::nullopt);
  const Document count_seven(BCON_NEW("$set", "{", "varko_count", BCON_INT64(7), "}"));
  Expected<bool> missing = coll_->storage_update(id_filter("missing"), count_seven);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(all_by_id().at(0), c);
  Expected<bool> matched = coll_->storage_update(id_filter("a"), count_seven);
  ASSERT_TRUE(matched);
  EXPECT_TRUE(*matched);
  EXPECT_EQ(all_by_id().at(0).VarkoCount, 7);
}

TEST_F(Store, IncreaseCountTellsWhichCase) {
  for (Card c : {card("one", "abc", 1, 1, 1), card("full", "abc", 2, 1, INT64_MAX),
                 card("half", "abc", 3, 1, 1), card("none", "abc", 4, 1, 1)}) {
    ASSERT_EQ(coll_->storage_add(c), std::nullopt);
  }
  ASSERT_TRUE(coll_->storage_update(
      id_filter("half"), Document(BCON_NEW("$set", "{", "varko_count", BCON_DOUBLE(2.5), "}"))));
  ASSERT_TRUE(coll_->storage_update(
      id_filter("none"), Document(BCON_NEW("$unset", "{", "varko_count", BCON_INT64(1), "}"))));
  auto raise = [&](const char* id) {
    Expected<CountRaise> raised = coll_->storage_increase_count(id);
    EXPECT_TRUE(raised) << id;
    return raised ? *raised : CountRaise{CardGone{}};
  };

  CountRaise one = raise("one");
  ASSERT_TRUE(std::holds_alternative<CountRaised>(one));
  EXPECT_EQ(std::get<CountRaised>(one).card.VarkoCount, 2);
  EXPECT_EQ(std::get<CountRaised>(one).card.Name, "Card one");
  CountRaise full = raise("full");
  ASSERT_TRUE(std::holds_alternative<CountAtLimit>(full));
  EXPECT_EQ(std::get<CountAtLimit>(full).card.VarkoCount, INT64_MAX);
  for (const char* id : {"half", "none"}) {
    CountRaise not_whole = raise(id);
    ASSERT_TRUE(std::holds_alternative<CountNotWhole>(not_whole)) << id;
    EXPECT_NE(std::get<CountNotWhole>(not_whole).why, "") << id;
  }
  EXPECT_TRUE(std::holds_alternative<CardGone>(raise("gone")));
  // Only the whole count below the limit moved.
  EXPECT_EQ(coll_->storage_find(id_filter("one"), by_id()).at(0).VarkoCount, 2);
  EXPECT_EQ(coll_->storage_find(id_filter("full"), by_id()).at(0).VarkoCount, INT64_MAX);
}

// The commands as they leave the driver, by name.
std::map<std::string, Document> sent_commands(mongoc_client_t* client,
                                              const std::function<void()>& run) {
  std::map<std::string, Document> sent;
  std::unique_ptr<mongoc_apm_callbacks_t, decltype(&mongoc_apm_callbacks_destroy)> callbacks(
      mongoc_apm_callbacks_new(), &mongoc_apm_callbacks_destroy);
  mongoc_apm_set_command_started_cb(callbacks.get(), [](const mongoc_apm_command_started_t* event) {
    auto* out = static_cast<std::map<std::string, Document>*>(
        mongoc_apm_command_started_get_context(event));
    (*out)[mongoc_apm_command_started_get_command_name(event)] =
        Document(bson_copy(mongoc_apm_command_started_get_command(event)));
  });
  mongoc_client_set_apm_callbacks(client, callbacks.get(), &sent);
  run();
  mongoc_client_set_apm_callbacks(client, nullptr, nullptr);
  return sent;
}

TEST_F(Store, SortsBatchSizeAndTimeLimitGoOutAs64BitIntegers) {
  auto sent = sent_commands(client_->get(), [&] {
    coll_->storage_find(Document(), ascending("collectornumber"));
    coll_->storage_aggregate(Document(BCON_NEW("$group", "{", "_id", BCON_UTF8("$set"), "}")));
  });
  const std::pair<const char*, const char*> values[] = {
      {"find", "sort.collectornumber"}, {"find", "batchSize"}, {"aggregate", "maxTimeMS"}};
  for (const auto& [command, path] : values) {
    bson_iter_t it;
    bson_iter_t found;
    ASSERT_TRUE(bson_iter_init(&it, sent[command].get()) &&
                bson_iter_find_descendant(&it, path, &found))
        << command << " " << sent[command].json();
    EXPECT_EQ(bson_iter_type(&found), BSON_TYPE_INT64) << command << " " << sent[command].json();
  }
}

TEST_F(Store, CollectionMoves) {
  Card c = card("a", "abc", 1, 1.25, 1);
  ASSERT_EQ(coll_->storage_add(c), std::nullopt);
  BsonAllocations counted;
  {
    Collection held = open_collection(*client_);
    const size_t one = counted.live();
    ASSERT_GT(one, 0u);
    held = open_collection(*client_);  // the collection it replaces is freed
    EXPECT_EQ(counted.live(), one);
    Collection moved(std::move(held));
    held = std::move(moved);
    EXPECT_EQ(counted.live(), one);
  }
  EXPECT_EQ(counted.live(), 0u);
  // A collection that went through moves still serves.
  Collection moved(std::move(*coll_));
  EXPECT_EQ(moved.storage_find(Document(), ascending("_id")).size(), 1u);
  *coll_ = std::move(moved);
  EXPECT_EQ(all_by_id().size(), 1u);
}

TEST(DuplicateKey, OnlyServerErrorsWithItsCodes) {
  const std::pair<Error, bool> cases[] = {
      {{"E11000 duplicate key error", MONGOC_ERROR_SERVER, 11000}, true},
      {{"x", MONGOC_ERROR_SERVER, 11001}, true},
      {{"x", MONGOC_ERROR_SERVER, 12582}, true},
      {{"mongos says E11000 duplicate", MONGOC_ERROR_SERVER, 16460}, true},
      {{"mongos says E11000", MONGOC_ERROR_SERVER, 16460}, false},
      {{"E11000 duplicate key error", MONGOC_ERROR_STREAM, 11000}, false},
      {{"E11000 duplicate key error", MONGOC_ERROR_SERVER, 2}, false},
      {{"card: x not found", 0, 0}, false},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(is_duplicate_key(error), expected) << error.message << " " << error.code;
  }
}

// The refusals of one document, as the server and the driver report them; anything else would meet
// every card alike.
TEST(DocumentRefusal, OnlyFailuresOfThatDocument) {
  const std::pair<Error, bool> cases[] = {
      {{"Document failed validation", MONGOC_ERROR_SERVER, 121}, true},
      {{"BSONObj size: 16793600 is invalid", MONGOC_ERROR_SERVER, 10334}, true},
      {{"Resulting document after update is larger than 16777216", MONGOC_ERROR_SERVER, 17419},
       true},
      {{"Document 0 is too large for the cluster", MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID},
       true},
      {{"invalid document for insert: empty key", MONGOC_ERROR_COMMAND,
        MONGOC_ERROR_COMMAND_INVALID_ARG},
       true},
      {{"E11000 duplicate key error", MONGOC_ERROR_SERVER, 11000}, false},
      {{"not authorized on varko", MONGOC_ERROR_SERVER, 13}, false},
      {{"not writable primary", MONGOC_ERROR_SERVER, 10107}, false},
      {{"over quota", MONGOC_ERROR_SERVER, 12501}, false},
      {{"Authentication failed", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE}, false},
      {{"Failed to send insert", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET}, false},
      {{"No suitable servers found", MONGOC_ERROR_SERVER_SELECTION,
        MONGOC_ERROR_SERVER_SELECTION_FAILURE},
       false},
      {{"121 from a stream", MONGOC_ERROR_STREAM, 121}, false},
      {{"card: x not found", 0, 0}, false},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(is_document_refusal(error), expected) << error.message;
  }
}

}  // namespace
}  // namespace varko
