// Reply bytes -> card -> stored document -> card: never a crash, the document is one the database
// takes, and what the decoder produced is what the store reads back. A reply that simdjson's DOM
// reader (which checks every byte) takes as an object is never called malformed.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "varko/card_document.h"
#include "varko/card_reply.h"

namespace {

[[noreturn]] void fail(const char* why, const varko::Document& written) {
  std::fprintf(stderr, "%s\n%s\n", why, written.json().c_str());
  std::abort();
}

// Levels of documents and arrays, the document itself being 1.
int nesting(const bson_t* doc) {
  bson_iter_t it;
  int deepest = 0;
  if (!bson_iter_init(&it, doc)) return 0;
  while (bson_iter_next(&it)) {
    bson_t child;
    if (varko::nested_view(&it, &child)) deepest = std::max(deepest, nesting(&child));
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varko;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ReplyRead how = ReplyRead::Whole;
  Card card = card_from_reply(body, &how);
  Document written = card_to_document(card);

  static simdjson::dom::parser dom;
  simdjson::dom::object object;
  if (how == ReplyRead::Malformed && !dom.parse(body.data(), body.size()).get(object)) {
    fail("a well-formed reply was called malformed", written);
  }

  // The bookkeeping is the program's own; no reply member reaches it.
  if (card.VarkoCount != 0 || card.VarkoPrices || card.VarkoCreated != Timestamp{} ||
      card.VarkoUpdated != Timestamp{}) {
    fail("a reply filled the bookkeeping", written);
  }
  // What the database refuses: malformed BSON or UTF-8, nesting beyond 100 levels.
  auto flags =
      static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL);
  if (!bson_validate(written.get(), flags, nullptr))
    fail("the stored document is not valid", written);
  if (nesting(written.get()) > 100) fail("the stored document is nested too deep", written);

  Expected<Card> read_back = card_from_document(written.get());
  if (!read_back) {
    std::fprintf(stderr, "%s\n", read_back.error().message.c_str());
    fail("a decoded reply does not read back", written);
  }
  const Card& read = *read_back;
  // Whether a price was given is the lookup's to know and is not stored.
  Card expected = card;
  expected.Prices.EurKnown = expected.Prices.EurFoilKnown = false;
  if (!(read == expected)) {
    std::fprintf(stderr, "read back: %s\n", card_to_document(read).json().c_str());
    fail("the card read back differs from the one written", written);
  }
  return 0;
}
