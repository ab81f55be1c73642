// Decodes the same card replies and stored documents over and over, so that a change to the
// record's code (the table of fields, the texts, the reply decoder, the document reader) is
// measured in seconds, without a server or a card service. The cards decoded are held until a
// pass ends, as a listing holds them.
//
//   varko_decode_bench [COUNT [REPLY.json...]]
//
// COUNT cards a pass (default 20000); the replies default to the end-to-end tests' fixtures.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varko/card_document.h"
#include "varko/card_reply.h"

namespace {

using varko::Card;
using Clock = std::chrono::steady_clock;

const char* const kFixtures[] = {"creature.json", "land.json", "printed.json", "printed-en.json"};
constexpr int kPasses = 5;

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  out = bytes.str();
  return true;
}

// A stored card as add and update leave it: the reply's fields and the bookkeeping of its own.
varko::Document stored_card(const std::string& reply) {
  Card card = varko::card_from_reply(reply);
  card.VarkoCount = 3;
  card.VarkoCreated = varko::Timestamp(std::chrono::milliseconds(1700000000000));
  card.VarkoUpdated = card.VarkoCreated;
  card.VarkoPrices.emplace();
  for (int day = 0; day < 5; ++day) {
    card.VarkoPrices->push_back({card.VarkoCreated + std::chrono::days(day), 0.25 * (day + 1)});
  }
  return varko::card_to_document(card);
}

// Runs `decode_one(i, cards)` `count` times a pass and prints the best pass.
template <class F>
void measure(const char* what, long count, F decode_one) {
  double best = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::deque<Card> cards;
    Clock::time_point start = Clock::now();
    for (long i = 0; i < count; ++i) decode_one(i, cards);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (pass == 0 || seconds < best) best = seconds;
  }
  std::printf("%-14s %ld cards in %8.1f ms, %6.2f us a card (best of %d passes)\n", what, count,
              best * 1e3, best * 1e6 / static_cast<double>(count), kPasses);
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  if (count <= 0) {
    std::fprintf(stderr, "varko_decode_bench: COUNT must be a positive number\n");
    return 2;
  }
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) paths.emplace_back(argv[i]);
  if (paths.empty()) {
    for (const char* name : kFixtures) paths.push_back(std::string(VARKO_FIXTURES) + "/" + name);
  }

  std::vector<std::string> replies;
  for (const std::string& path : paths) {
    if (!read_file(path, replies.emplace_back())) {
      std::fprintf(stderr, "varko_decode_bench: cannot read %s\n", path.c_str());
      return 1;
    }
  }
  std::vector<varko::Document> stored;
  for (const std::string& reply : replies) stored.push_back(stored_card(reply));

  measure("replies", count, [&](long i, std::deque<Card>& cards) {
    cards.push_back(varko::card_from_reply(replies[static_cast<size_t>(i) % replies.size()]));
  });
  measure("stored cards", count, [&](long i, std::deque<Card>& cards) {
    const varko::Document& doc = stored[static_cast<size_t>(i) % stored.size()];
    varko::Expected<Card> card = varko::card_from_document(doc.get());
    if (!card) {
      std::fprintf(stderr, "varko_decode_bench: a stored card did not read back\n");
      std::exit(1);
    }
    cards.push_back(std::move(*card));
  });
  return 0;
}
