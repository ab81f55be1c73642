// Writes the seeds of fuzz_document into a directory: the stored document of each reply file given,
// with its bookkeeping filled, and a few documents with the other value types the reader accepts.
//   fuzz_document_seeds OUT_DIR REPLY.json...

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "varko/card_document.h"
#include "varko/card_reply.h"

namespace {

using namespace varko;

bool write(const std::filesystem::path& path, const bson_t* doc) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  return bool(out);
}

// Canonical extended JSON, as a stored document might hold it.
constexpr const char* kVariants[] = {
    R"({"varko_count":{"$numberInt":"3"},"prices":{"eur":{"$numberLong":"2"}}})",
    R"({"varko_count":{"$numberDouble":"4.0"},"games":null,"name":null})",
    (R"({"varko_prices":[{"date":{"$date":{"$numberLong":"1"}},"value":{"$numberDouble":"0.5"}},)"
     R"(null],"keywords":[["a"],{"b":true},null],"extra":{"x":[1,2]}})"),
    R"({"_id":"a","artistids":["x",null],"prices":{"eur":{"$numberDouble":"NaN"}}})",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR REPLY.json...\n", argv[0]);
    return 2;
  }
  std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Card card = card_from_reply(body);
    card.VarkoCount = 2;
    card.VarkoCreated = Timestamp(std::chrono::milliseconds(1700000000123));
    card.VarkoUpdated = Timestamp(std::chrono::milliseconds(1700000000456));
    card.VarkoPrices = std::vector<PriceEntry>{{card.VarkoCreated, card.Prices.Eur},
                                               {card.VarkoUpdated, card.Prices.Eur + 1}};
    std::string name = std::filesystem::path(argv[i]).stem().string() + ".bson";
    if (!write(out / name, card_to_document(card).get())) return 1;
  }
  int n = 0;
  for (const char* json : kVariants) {
    bson_error_t error;
    Document doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
    if (!doc.get()) {
      std::fprintf(stderr, "variant %d: %s\n", n, error.message);
      return 1;
    }
    if (!write(out / ("variant" + std::to_string(n++) + ".bson"), doc.get())) return 1;
  }
  return 0;
}
