// Arbitrary stored documents: reading one, whole or as each part that a command reads, never
// crashes; a document that reads is written and read again to the same card.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "varko/card_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varko;
  if (size < 5 || size > (1u << 24)) return 0;
  // The length header and the closing NUL are made to fit, so that mutations reach the elements
  // rather than die at libbson's first check.
  std::vector<uint8_t> bytes(data, data + size);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
  bytes.back() = 0;
  bson_t doc;
  if (!bson_init_static(&doc, bytes.data(), bytes.size())) return 0;

  // Clean failures are fine; but a part reads wherever the whole card reads.
  const bool parts_read = card_from_document<CardLine>(&doc) && card_from_document<SetLine>(&doc) &&
                          card_from_document<RefreshTarget>(&doc) &&
                          card_from_document<HeldCount>(&doc) && card_from_document<CardSum>(&doc);
  Expected<Card> read = card_from_document(&doc);
  if (!read) return 0;
  const Card& card = *read;
  if (!parts_read) {
    std::fprintf(stderr, "a card reads whole but not in part\n");
    std::abort();
  }

  Document written = card_to_document(card);
  Expected<Card> read_again = card_from_document(written.get());
  if (!read_again) {
    std::fprintf(stderr, "a written card does not read back: %s\n%s\n",
                 read_again.error().message.c_str(), written.json().c_str());
    std::abort();
  }
  const Card& again = *read_again;
  // Compared as written bytes too, where NaN prices make == false for the same card.
  if (!(again == card) && !(card_to_document(again) == written)) {
    std::fprintf(stderr, "the card read again differs:\nfirst  %s\nsecond %s\n",
                 written.json().c_str(), card_to_document(again).json().c_str());
    std::abort();
  }
  return 0;
}
