#include "varko/storage/storage.h"

#include <cstdio>
#include <cstdlib>

#include "varko/storage/connection_string.h"
#include "varko/storage/driver.h"
#include "varko/utils/fatal.h"
#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

constexpr const char* kDatabase = "varko";
constexpr const char* kCollection = "cards";
constexpr const char* kUriHelp = "https://www.mongodb.com/docs/manual/reference/connection-string/";
// Documents a find asks for at a time. Without it, a server may send the whole result in one
// reply, and a collection of stored cards (4-5 KB each) passes the 48 MB a reply may hold at
// about 11,000 cards; 1,000 keeps a reply near 5 MB.
constexpr int64_t kFindBatchSize = 1000;

// The connection string of this run, so that no message can show its password.
std::string& connection_string() {
  static std::string uri;
  return uri;
}

Error error_from(const bson_error_t& error) {
  // Masked before it is escaped: the password is found as the connection string holds it.
  return Error{terminal_safe(mask_password(error.message, connection_string())), error.domain,
               error.code};
}

[[noreturn]] void fatal_error(const bson_error_t& error) {
  fatal(error_from(error).message);
}

// A connection string that cannot be used: the reason on standard error, status 2.
[[noreturn]] void reject(std::string_view reason) {
  quit(std::string(reason) + "\n", 2);
}

[[noreturn]] void reject(const bson_error_t& error) {
  reject(error_from(error).message);
}

using Cursor = Handle<mongoc_cursor_t, mongoc_cursor_destroy>;

void fatal_on_cursor_error(const Cursor& cursor) {
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) fatal_error(error);
}

}  // namespace

Client storage_connect() {
  const char* uri_text = std::getenv("MONGODB_URI");
  if (uri_text == nullptr || *uri_text == '\0') {
    fatal(std::string("You must set your 'MONGODB_URI' environmental variable. See\n\t ") +
          kUriHelp);
  }
  connection_string() = uri_text;
  start_driver();

  // Read otherwise, part of the password would become a host name (shown, and sent to a name
  // server) or an option.
  if (std::optional<std::string_view> info = user_info(uri_text)) {
    if (std::string escapes = ambiguous_escapes(*info); !escapes.empty()) {
      reject("Invalid URI: in the user name and password, write " + escapes);
    }
  }
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text, &error);
  if (!uri) reject(error);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (!client) reject(error);
  // Server errors then carry the server's own codes (duplicate keys among them).
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  return Client(client);
}

Collection open_collection(Client& client) {
  return Collection(mongoc_client_get_collection(client.get(), kDatabase, kCollection));
}

void storage_disconnect(Client& client) {
  client.reset();
}

MaybeError Collection::storage_add(Card& card) {
  card.VarkoUpdated = now();
  Document doc = card_to_document(card);
  bson_error_t error;
  if (!mongoc_collection_insert_one(collection_.get(), doc.get(), nullptr, nullptr, &error)) {
    return error_from(error);
  }
  return std::nullopt;
}

void Collection::find_each(const Document& filter, const Document& sort, const Document& projection,
                           Reader& reader) {
  Document options;
  bson_append_document(options.get(), "sort", -1, sort.get());
  if (!bson_empty(projection.get())) {
    bson_append_document(options.get(), "projection", -1, projection.get());
  }
  bson_append_int64(options.get(), "batchSize", -1, kFindBatchSize);
  Cursor cursor(
      mongoc_collection_find_with_opts(collection_.get(), filter.get(), options.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (MaybeError error = reader.read(doc)) {
      // Named, so that the user can mend or remove that one document.
      fatal("cannot read the stored card with _id " + shown_id(doc) + ": " + error->message);
    }
  }
  fatal_on_cursor_error(cursor);
}

std::vector<Document> Collection::storage_aggregate(const Document& stage) {
  Document pipeline;
  bson_append_document(pipeline.get(), "0", 1, stage.get());
  Document options;
  bson_append_int64(options.get(), "maxTimeMS", -1, 2000);
  Cursor cursor(mongoc_collection_aggregate(collection_.get(), MONGOC_QUERY_NONE, pipeline.get(),
                                            options.get(), nullptr));
  std::vector<Document> results;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) results.emplace_back(bson_copy(doc));
  fatal_on_cursor_error(cursor);
  return results;
}

void Collection::storage_update(const Document& filter, const Document& update) {
  bson_error_t error;
  if (!mongoc_collection_update_one(collection_.get(), filter.get(), update.get(), nullptr, nullptr,
                                    &error)) {
    fatal_error(error);
  }
}

void Collection::storage_create_indexes() {
  // A server sorts what no index orders in memory, and some hosted ones refuse such a sort past
  // 100 MB: `cards` sorts by collector number, `set` picks a set and sorts by it. One command
  // each, so that an index the user keeps under that name in another form stops only its own.
  Document by_number = ascending("collectornumber");
  Document by_set(BCON_NEW("set", BCON_INT64(1), "collectornumber", BCON_INT64(1)));
  for (const auto& [key, name] : {std::pair{&by_number, "collectornumber_1"},
                                  std::pair{&by_set, "set_1_collectornumber_1"}}) {
    Document command(BCON_NEW("createIndexes", BCON_UTF8(kCollection), "indexes", "[", "{", "key",
                              BCON_DOCUMENT(key->get()), "name", BCON_UTF8(name), "}", "]"));
    mongoc_collection_write_command_with_opts(collection_.get(), command.get(), nullptr, nullptr,
                                              nullptr);
  }
}

Document id_filter(std::string_view id) {
  Document filter;
  bson_t eq;
  bson_append_document_begin(filter.get(), "_id", 3, &eq);
  bson_append_utf8(&eq, "$eq", 3, id.data(), static_cast<int>(id.size()));
  bson_append_document_end(filter.get(), &eq);
  return filter;
}

bool is_duplicate_key(const Error& error) {
  // Only the server's own errors decide; the client's errors are never duplicates.
  if (error.domain != MONGOC_ERROR_SERVER && error.domain != MONGOC_ERROR_WRITE_CONCERN) {
    return false;
  }
  switch (error.code) {
    case 11000:
    case 11001:
    case 12582:
      return true;
    case 16460:
      return error.message.find(" E11000 ") != std::string::npos;
    default:
      return false;
  }
}

}  // namespace varko
