#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varko/scryfall/lookups.h"

namespace varko {
namespace {

// A card service scripted by what each path or id answers, which records every request sent to it.
struct ScriptedService {
  std::map<std::string, std::string, std::less<>> ids{};  // path or id alone -> the card answered
  std::set<std::string, std::less<>> failing{};           // paths answered HTTP 500 alone
  std::set<std::string, std::less<>> unlisted{};          // paths and ids that a batch leaves out
  bool refuses_batches = false;
  std::vector<std::string> sent{};  // "get <path>", or "batch" and each card's path or id

  FetchResult one(std::string_view path) {
    sent.push_back("get " + std::string(path));
    if (failing.contains(path)) {
      return LookupError{LookupError::Kind::Other,
                         "card: " + std::string(path) + ": card service answered HTTP 500"};
    }
    auto found = ids.find(path);
    if (found == ids.end()) return card_not_found(path);
    Card card;
    card.ID = found->second;
    return card;
  }

  std::optional<BatchResults> batch(std::span<const CardIdentifier> asked) {
    std::string request = "batch";
    BatchResults results;
    for (const CardIdentifier& card : asked) {
      const std::string& key = card.id.empty() ? card.path : card.id;
      request += " " + key;
      auto found = ids.find(key);
      if (unlisted.contains(key) || found == ids.end()) {
        results.emplace_back();
      } else {
        Card listed;
        listed.ID = found->second;
        results.emplace_back(std::move(listed));
      }
    }
    sent.push_back(request);
    if (refuses_batches) return std::nullopt;
    return results;
  }

  CardService service() {
    return CardService{[this](std::string_view path, Escapes) { return one(path); },
                       [this](std::span<const CardIdentifier> asked) { return batch(asked); }};
  }
};

// One card's turn: the requests that its result cost, and that result (the card's id or the
// error's text).
struct Turn {
  std::vector<std::string> sent;
  std::string result;
  bool operator==(const Turn&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Turn& turn) {
  out << "{";
  for (const std::string& request : turn.sent) out << "[" << request << "] ";
  return out << "-> " << turn.result << "}";
}

std::vector<Turn> turns(ScriptedService& script, const std::vector<CardLookup>& cards) {
  Lookups lookups(script.service(), cards.size(), [&](size_t i) { return cards[i]; });
  std::vector<Turn> out;
  for (size_t i = 0; i < cards.size(); ++i) {
    size_t before = script.sent.size();
    FetchResult fetched = lookups.next();
    out.push_back(
        Turn{{script.sent.begin() + static_cast<std::ptrdiff_t>(before), script.sent.end()},
             fetched ? fetched->ID.str() : fetched.error().message});
  }
  return out;
}

const std::string kUuid = "0000579f-7b35-4ed3-b44c-db2a538066fe";

struct Case {
  const char* name;
  ScriptedService script;
  std::vector<CardLookup> cards;
  std::vector<Turn> expected;
};

TEST(Lookups, BatchesAloneAndOrder) {
  const Case cases[] = {
      {"plain paths in one batch at the first one's turn, other forms alone at their own",
       {.ids = {{"neo/1", "a"}, {"neo/7/ja", "j"}, {"neo/2", "b"}, {"mtgo/9", "m"}, {kUuid, "u"}}},
       {given_path("neo/1"), given_path("neo/7/ja"), given_path("neo/2"), given_path("mtgo/9"),
        given_path(kUuid)},
       {{{"batch neo/1 neo/2"}, "a"},
        {{"get neo/7/ja"}, "j"},
        {{}, "b"},
        {{"get mtgo/9"}, "m"},
        {{"get " + kUuid}, "u"}}},
      {"nothing is asked ahead of a card alone; a plain path on its own is looked up alone",
       {.ids = {{"neo/7/ja", "j"}, {"neo/1", "a"}}},
       {given_path("neo/7/ja"), given_path("neo/1")},
       {{{"get neo/7/ja"}, "j"}, {{"get neo/1"}, "a"}}},
      {"a stored card on its own is still asked for by id",
       {.ids = {{"a", "a"}}},
       {stored_card("neo/1", "a")},
       {{{"batch a"}, "a"}}},
      {"a given path that the list leaves out is looked up alone in its turn",
       {.ids = {{"neo/1", "a"}, {"neo/2", "b"}, {"neo/3", "c"}}, .unlisted = {"neo/2"}},
       {given_path("neo/1"), given_path("neo/2"), given_path("neo/3")},
       {{{"batch neo/1 neo/2 neo/3"}, "a"}, {{"get neo/2"}, "b"}, {{}, "c"}}},
      {"a given path that neither the list nor its lookup finds",
       {.ids = {{"neo/1", "a"}}},
       {given_path("neo/1"), given_path("neo/2")},
       {{{"batch neo/1 neo/2"}, "a"}, {{"get neo/2"}, "card: neo/2 not found"}}},
      {"a stored card that the list leaves out is looked up by its path",
       {.ids = {{"a", "a"}, {"neo/2", "b"}}},
       {stored_card("neo/1", "a"), stored_card("neo/2", "b")},
       {{{"batch a b"}, "a"}, {{"get neo/2"}, "b"}}},
      {"a stored card whose path is its id, left out, is not found without a request",
       {.ids = {{"a", "a"}}},
       {stored_card("a", "a"), stored_card(kUuid, kUuid)},
       {{{"batch a " + kUuid}, "a"}, {{}, "card: " + kUuid + " not found"}}},
      {"a stored card's path that answers another card, after the list left it out",
       {.ids = {{"neo/2", "other"}}},
       {stored_card("neo/2", "b")},
       {{{"batch b", "get neo/2"}, "card: neo/2 is another card"}}},
      {"a batch refused as a whole: each card alone, in its turn",
       {.ids = {{"neo/1", "a"}, {"neo/2", "b"}}, .refuses_batches = true},
       {given_path("neo/1"), given_path("neo/2")},
       {{{"batch neo/1 neo/2", "get neo/1"}, "a"}, {{"get neo/2"}, "b"}}},
  };
  for (const Case& c : cases) {
    ScriptedService script = c.script;
    EXPECT_EQ(turns(script, c.cards), c.expected) << c.name;
  }
}

// Alone (here: its batch refused), a stored card's path that fails is tried once more by its id.
TEST(Lookups, StoredCardAloneRetriedById) {
  const Case cases[] = {
      {"a path the service does not know",
       {.ids = {{"a", "a"}}},
       {stored_card("neo/7", "a")},
       {{{"batch a", "get neo/7", "get a"}, "a"}}},
      {"a path that answers another card (a number stored without its leading zeros)",
       {.ids = {{"neo/7", "neo-007"}, {"a", "a"}}},
       {stored_card("neo/7", "a")},
       {{{"batch a", "get neo/7", "get a"}, "a"}}},
      {"by id not found either: the path's line",
       {},
       {stored_card("neo/7", "a")},
       {{{"batch a", "get neo/7", "get a"}, "card: neo/7 not found"}}},
      {"by id another card as well: the path's line",
       {.ids = {{"neo/7", "x"}, {"a", "y"}}},
       {stored_card("neo/7", "a")},
       {{{"batch a", "get neo/7", "get a"}, "card: neo/7 is another card"}}},
      {"a path that fails otherwise is not retried",
       {.ids = {{"a", "a"}}, .failing = {"neo/7"}},
       {stored_card("neo/7", "a")},
       {{{"batch a", "get neo/7"}, "card: neo/7: card service answered HTTP 500"}}},
      {"a path that is the id is not asked twice",
       {},
       {stored_card("a", "a")},
       {{{"batch a", "get a"}, "card: a not found"}}},
      {"a path found is the card",
       {.ids = {{"neo/7", "a"}}},
       {stored_card("neo/7", "a")},
       {{{"batch a", "get neo/7"}, "a"}}},
  };
  for (const Case& c : cases) {
    ScriptedService script = c.script;
    script.refuses_batches = true;
    EXPECT_EQ(turns(script, c.cards), c.expected) << c.name;
  }
}

// However the forms are mixed, a run costs at most one lookup a card and ceil(N / kBatchLimit)
// batch requests, and hands out each card's own result in order.
TEST(Lookups, CostBound) {
  constexpr size_t kCards = 500;
  for (bool stored : {false, true}) {
    ScriptedService script;
    std::vector<CardLookup> cards;
    size_t alone = 0;     // cards that no batch can ask for
    size_t left_out = 0;  // cards that a batch asks for and leaves out
    for (size_t i = 0; i < kCards; ++i) {
      std::string number = std::to_string(i);
      std::string id = "id-" + number;
      // Every seventh a form that no batch can ask for, every eleventh left out of the list.
      std::string path = i % 7 == 0 ? "neo/" + number + "/ja" : "neo/" + number;
      if (stored) {
        cards.push_back(stored_card(path, id));
        script.ids[id] = id;
      } else {
        cards.push_back(given_path(path));
      }
      script.ids[path] = id;
      bool batched = stored || i % 7 != 0;
      alone += !batched;
      if (batched && i % 11 == 0) {
        script.unlisted.insert(stored ? id : path);
        ++left_out;
      }
    }
    std::vector<Turn> run = turns(script, cards);
    size_t batches = 0;
    size_t gets = 0;
    for (size_t i = 0; i < kCards; ++i) {
      EXPECT_EQ(run[i].result, "id-" + std::to_string(i)) << stored;
      for (const std::string& request : run[i].sent) {
        if (request.starts_with("batch")) {
          ++batches;
          EXPECT_LE(std::count(request.begin(), request.end(), ' '), kBatchLimit);
        } else {
          ++gets;
        }
      }
    }
    size_t batched = kCards - alone;
    EXPECT_EQ(batches, (batched + kBatchLimit - 1) / kBatchLimit) << stored;
    EXPECT_EQ(gets, alone + left_out) << stored;
    EXPECT_LE(gets, kCards);
  }
}

}  // namespace
}  // namespace varko
