#pragma once

#include <mongoc/mongoc.h>

#include <deque>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "varko/base/document.h"
#include "varko/base/error.h"
#include "varko/base/handle.h"
#include "varko/card.h"
#include "varko/card_document.h"
#include "varko/card_parts.h"

namespace varko {

// The connection to the database server; one per process, owned by the command that made it.
using Client = Handle<mongoc_client_t, mongoc_client_destroy>;

// {"_id": id}: selects the one stored card with that id, whatever the id holds.
Document id_filter(std::string_view id);

// {"_id": 1}: ascending card id.
Document by_id();

// What raising a stored count came to, each case named for itself.
struct CountRaised {
  HeldCount card;  // as stored after the raise
};
struct CountAtLimit {
  HeldCount card;  // held as many times as a 64-bit count can tell
};
struct CountNotWhole {
  std::string why;  // the reader's words for a stored count that is no whole number in range
};
struct CardGone {};  // no card with the id any more
using CountRaise = std::variant<CountRaised, CountAtLimit, CountNotWhole, CardGone>;

// The "cards" collection of the "varko" database with its store operations, which end the process
// on every failure but a write's refusal of its one document (is_document_refusal, or an insert's
// duplicate key).
class Collection {
 public:
  explicit Collection(mongoc_collection_t* adopted) : collection_(adopted) {}

  // Stamps the card's update time and inserts it under its card id; the insert's error, if any.
  [[nodiscard]] MaybeError storage_add(Card& card);

  // Every card that `filter` selects in the order of `sort`, read whole or as the part R
  // (card_parts.h), whose fields alone the server sends.
  template <class R = Card>
  std::deque<R> storage_find(const Document& filter, const Document& sort) {
    struct Into : Reader {
      std::deque<R> found;
      MaybeError read(const bson_t* doc) override {
        Expected<R> card = card_from_document<R>(doc);
        if (!card) return card.error();
        found.push_back(std::move(*card));
        return std::nullopt;
      }
    } into;
    Document projection;
    if constexpr (!std::is_same_v<R, Card>) projection = stored_projection<R>();
    find_each(filter, sort, projection, into);
    return std::move(into.found);
  }

  // The results of a one-stage pipeline, run under a 2-second server time limit.
  std::vector<Document> storage_aggregate(const Document& stage);

  // Updates the first document that `filter` selects: whether one matched (no match is no
  // failure), or the store's refusal of this one document.
  Expected<bool> storage_update(const Document& filter, const Document& update);

  // Raises the count of the card with `id` by one on the server, in one step with reading it
  // back and only where it is a whole number below the largest, or tells why it did not.
  Expected<CountRaise> storage_increase_count(std::string_view id);

  // Ends the process for a card that the server could not use as a command asked (a count of 2.5
  // to sum), named by the one-key document `id`, with the error of reading it as part R, or
  // `otherwise` where that read succeeds or the card is gone.
  template <class R>
  [[noreturn]] void storage_unreadable(const Document& id, std::string_view otherwise) {
    struct Name : Reader {
      std::string_view otherwise;
      MaybeError read(const bson_t* doc) override {
        Expected<R> part = card_from_document<R>(doc);
        return part ? Error{std::string(otherwise)} : part.error();
      }
    } name;
    name.otherwise = otherwise;
    find_each(id, by_id(), stored_projection<R>(), name, 1);
    fail_unreadable(id.get(), Error{std::string(otherwise)});
  }

  // Creates the indexes that the listings sort by where they are missing, passing over a refusal,
  // since the listings work without them.
  void storage_create_indexes();

 private:
  // Takes the documents of a find, one at a time.
  struct Reader {
    [[nodiscard]] virtual MaybeError read(const bson_t* doc) = 0;

   protected:
    ~Reader() = default;
  };

  // Runs the find, with the projection unless it is empty and for at most `limit` documents
  // unless it is 0, and hands each document to `reader` in turn; a document that it cannot read
  // ends the process, named by its _id.
  void find_each(const Document& filter, const Document& sort, const Document& projection,
                 Reader& reader, int64_t limit = 0);

  // Runs one update: whether a document matched, or the driver's error.
  Expected<bool> update_one(const Document& filter, const Document& update);

  // The stored card with `id` read as part R: none when no card has that id, else the part or the
  // error of reading it.
  template <class R>
  std::optional<Expected<R>> find_one(std::string_view id) {
    struct One : Reader {
      std::optional<Expected<R>> found;
      MaybeError read(const bson_t* doc) override {
        found = card_from_document<R>(doc);
        return std::nullopt;
      }
    } one;
    find_each(id_filter(id), by_id(), stored_projection<R>(), one, 1);
    return std::move(one.found);
  }

  // Why the card with `id` had no count that could grow, read after the raise missed it.
  CountRaise not_raised(std::string_view id);

  // The fatal line of a stored card that cannot be read, named by its _id.
  [[noreturn]] static void fail_unreadable(const bson_t* doc, const Error& error);

  Handle<mongoc_collection_t, mongoc_collection_destroy> collection_;
};

// A client for the server that MONGODB_URI names, made without waiting for a server, or the end
// of the process: status 1 when the variable is missing, 2 when the client rejects it.
Client storage_connect();

// The card collection of `client`; it must not outlive the client.
Collection open_collection(Client& client);

// Closes the client; failures are ignored.
void storage_disconnect(Client& client);

// Whether `error` from storage_add means that a card with the same id is stored already.
bool is_duplicate_key(const Error& error);

// Whether `error` from a write refuses that one document: too large (for the server, or for the
// driver before it sends), failing the collection's validation, or one the driver will not send.
bool is_document_refusal(const Error& error);

}  // namespace varko
