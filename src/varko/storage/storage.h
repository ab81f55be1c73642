#pragma once

#include <mongoc/mongoc.h>

#include <deque>
#include <type_traits>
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

// A stored count raised by one.
struct RaisedCount {
  // The card's count and name as stored after the raise; absent when no card with that id has a
  // count that can grow.
  std::optional<HeldCount> card;
  MaybeError error;  // the store refused this one document
};

// The "cards" collection of the "varko" database, with the store operations. A write that fails
// for this one document (is_document_refusal, or a duplicate key for an insert) returns the error;
// any other failure meets every card alike and ends the process.
class Collection {
 public:
  explicit Collection(mongoc_collection_t* adopted) : collection_(adopted) {}

  // Stamps the card's update time and inserts it under its card id; the insert's error, if any.
  [[nodiscard]] MaybeError storage_add(Card& card);

  // Every card that `filter` selects, in the order of `sort`, read whole or as a part
  // (card_parts.h), for which the server sends the part's fields alone. Failures, and a document
  // that cannot be read, end the process.
  template <class R = Card>
  std::deque<R> storage_find(const Document& filter, const Document& sort) {
    struct Into : Reader {
      std::deque<R> found;
      MaybeError read(const bson_t* doc) override {
        return card_from_document(doc, found.emplace_back());
      }
    } into;
    Document projection;
    if constexpr (!std::is_same_v<R, Card>) projection = stored_projection<R>();
    find_each(filter, sort, projection, into);
    return std::move(into.found);
  }

  // The results of a one-stage pipeline, run under a 2-second server time limit. Failures end
  // the process.
  std::vector<Document> storage_aggregate(const Document& stage);

  // Updates the first document that `filter` selects; no match is no failure.
  [[nodiscard]] MaybeError storage_update(const Document& filter, const Document& update);

  // Raises the "varko_count" of the card with `id` by one on the server, in one step with reading
  // it back, so that runs adding the same card at once each see their own count. A count at the
  // largest 64-bit value does not grow.
  [[nodiscard]] RaisedCount storage_increase_count(std::string_view id);

  // Creates the indexes that the listings sort by, where they are missing. A failure (a user who
  // may not create indexes) is ignored: the listings work without them.
  void storage_create_indexes();

 private:
  // Takes the documents of a find, one at a time.
  struct Reader {
    [[nodiscard]] virtual MaybeError read(const bson_t* doc) = 0;

   protected:
    ~Reader() = default;
  };

  // Runs the find, with the projection unless it is empty, and hands each document to `reader`
  // in turn; a document that it cannot read ends the process, named by its _id.
  void find_each(const Document& filter, const Document& sort, const Document& projection,
                 Reader& reader);

  Handle<mongoc_collection_t, mongoc_collection_destroy> collection_;
};

// A client for the server that MONGODB_URI names. Ends the process when the variable is missing
// (status 1) or the client rejects it (status 2); does not wait for a server.
Client storage_connect();

// The card collection of `client`; it must not outlive the client.
Collection open_collection(Client& client);

// Closes the client; failures are ignored.
void storage_disconnect(Client& client);

// {"_id": id}: selects the one stored card with that id, whatever the id holds.
Document id_filter(std::string_view id);

// Whether `error` from storage_add means that a card with the same id is stored already.
bool is_duplicate_key(const Error& error);

// Whether `error` from a write refuses that one document: too large (for the server, or for the
// driver before it sends), failing the collection's validation, or one the driver will not send.
bool is_document_refusal(const Error& error);

}  // namespace varko
