#include "varko/storage/storage.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "varko/card_document.h"
#include "varko/storage/connection_string.h"
#include "varko/storage/driver.h"
#include "varko/storage/shown_id.h"
#include "varko/storage/stored_numbers.h"
#include "varko/stored_keys.h"
#include "varko/utils/fatal.h"
#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

constexpr const char* kDatabase = "varko";
constexpr const char* kCollection = "cards";
constexpr const char* kUriHelp = "https://www.mongodb.com/docs/manual/reference/connection-string/";
// Documents a find asks for at a time, so that no reply of a large collection nears the 48 MB
// that a reply may hold.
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

// A stored document that cannot be read, named, so that the user can mend or remove that one.
[[noreturn]] void fatal_unreadable(const bson_t* doc, const Error& error) {
  fatal("cannot read the stored card with _id " + shown_id(doc) + ": " + error.message);
}

// The error of a write that refused this one document; any other failure ends the process.
Error refusal_or_fatal(const Error& failed) {
  if (!is_document_refusal(failed)) fatal(failed.message);
  return failed;
}

Error refusal_or_fatal(const bson_error_t& error) {
  return refusal_or_fatal(error_from(error));
}

// A connection string that cannot be used: the reason on standard error, status 2.
[[noreturn]] void reject(std::string_view reason) {
  quit(std::string(reason) + "\n", 2);
}

[[noreturn]] void reject(const bson_error_t& error) {
  reject(error_from(error).message);
}

using Cursor = Handle<mongoc_cursor_t, mongoc_cursor_destroy>;

// The name that a server gives an index by default: each key and its order, joined by "_"
// ("set_1_collectornumber_1").
std::string index_name(const Document& key) {
  std::string name;
  bson_iter_t it;
  if (!bson_iter_init(&it, key.get())) return name;
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += "_";
    name.append(bson_iter_key(&it)).append("_").append(std::to_string(bson_iter_as_int64(&it)));
  }
  return name;
}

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
  mongoc_uri_t* uri = mongoc_uri_new_with_error(escape_option_ats(uri_text).c_str(), &error);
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
    Error failed = error_from(error);
    if (!is_duplicate_key(failed) && !is_document_refusal(failed)) fatal(failed.message);
    return failed;
  }
  return std::nullopt;
}

void Collection::fail_unreadable(const bson_t* doc, const Error& error) {
  fatal_unreadable(doc, error);
}

void Collection::find_each(const Document& filter, const Document& sort, const Document& projection,
                           Reader& reader, int64_t limit) {
  Document options;
  bson_append_document(options.get(), "sort", -1, sort.get());
  if (!bson_empty(projection.get())) {
    bson_append_document(options.get(), "projection", -1, projection.get());
  }
  bson_append_int64(options.get(), "batchSize", -1, kFindBatchSize);
  if (limit > 0) bson_append_int64(options.get(), "limit", -1, limit);
  Cursor cursor(
      mongoc_collection_find_with_opts(collection_.get(), filter.get(), options.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (MaybeError error = reader.read(doc)) fatal_unreadable(doc, *error);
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

Expected<bool> Collection::update_one(const Document& filter, const Document& update) {
  bson_t raw_reply;
  bson_error_t error;
  bool done = mongoc_collection_update_one(collection_.get(), filter.get(), update.get(), nullptr,
                                           &raw_reply, &error);
  const Document reply(bson_copy(&raw_reply));
  bson_destroy(&raw_reply);
  if (!done) return error_from(error);
  bson_iter_t it;
  return bson_iter_init_find(&it, reply.get(), "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it) &&
         bson_iter_as_int64(&it) > 0;
}

Expected<bool> Collection::storage_update(const Document& filter, const Document& update) {
  Expected<bool> matched = update_one(filter, update);
  if (!matched) return refusal_or_fatal(matched.error());
  return matched;
}

Expected<CountRaise> Collection::storage_increase_count(std::string_view id) {
  // Guarded in the filter: a count that is no whole number stays as it is, and a server may wrap
  // the count past the largest value rather than refuse.
  Document filter = id_filter(id);
  append_whole_count(filter.get(), std::numeric_limits<int64_t>::max());
  constexpr std::string_view count = keys::of<&Card::VarkoCount>;
  Document increment;
  bson_append_int64(increment.get(), count.data(), bson_length(count), 1);
  Document update;
  bson_append_document(update.get(), "$inc", -1, increment.get());
  const Document fields = stored_projection<HeldCount>();
  Handle<mongoc_find_and_modify_opts_t, mongoc_find_and_modify_opts_destroy> options(
      mongoc_find_and_modify_opts_new());
  mongoc_find_and_modify_opts_set_update(options.get(), update.get());
  mongoc_find_and_modify_opts_set_fields(options.get(), fields.get());
  mongoc_find_and_modify_opts_set_flags(options.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW);

  bson_t raw_reply;
  bson_error_t error;
  bool done = mongoc_collection_find_and_modify_with_opts(collection_.get(), filter.get(),
                                                          options.get(), &raw_reply, &error);
  const Document reply(bson_copy(&raw_reply));
  bson_destroy(&raw_reply);
  if (!done) return refusal_or_fatal(error);

  bson_iter_t it;
  bson_t value;
  if (!bson_iter_init_find(&it, reply.get(), "value") || BSON_ITER_HOLDS_NULL(&it)) {
    return not_raised(id);
  }
  if (!nested_view(&it, &value)) fatal("the server's reply to a count holds no card");
  Expected<HeldCount> card = card_from_document<HeldCount>(&value);
  if (!card) fatal_unreadable(&value, card.error());
  return CountRaise{CountRaised{std::move(*card)}};
}

CountRaise Collection::not_raised(std::string_view id) {
  std::optional<Expected<HeldCount>> held = find_one<HeldCount>(id);
  if (!held) return CardGone{};
  if (!*held) return CountNotWhole{held->error().message};
  if ((*held)->VarkoCount == std::numeric_limits<int64_t>::max()) {
    return CountAtLimit{std::move(**held)};
  }
  // Read as 0 where a listing reads the card; no count to raise.
  return CountNotWhole{no_count_error().message};
}

void Collection::storage_create_indexes() {
  // A server sorts what no index orders in memory, and some hosted ones refuse such a sort past
  // 100 MB: `cards` sorts by collector number, `set` picks a set and sorts by it. One command
  // each, so that an index the user keeps under that name in another form stops only its own.
  constexpr std::string_view number = keys::of<&Card::CollectorNumber>;
  constexpr std::string_view set = keys::of<&Card::Set>;
  Document by_number = ascending(number);
  Document by_set = ascending(set);
  bson_append_int64(by_set.get(), number.data(), bson_length(number), 1);
  for (const Document* key : {&by_number, &by_set}) {
    Document command(BCON_NEW("createIndexes", BCON_UTF8(kCollection), "indexes", "[", "{", "key",
                              BCON_DOCUMENT(key->get()), "name",
                              BCON_UTF8(index_name(*key).c_str()), "}", "]"));
    mongoc_collection_write_command_with_opts(collection_.get(), command.get(), nullptr, nullptr,
                                              nullptr);
  }
}

Document id_filter(std::string_view id) {
  // A text value is matched as it stands, whatever it holds, as {"$eq": id} would be, in the one
  // form that every server finds by its _id index.
  constexpr std::string_view key = keys::of<&Card::ID>;
  Document filter;
  bson_append_utf8(filter.get(), key.data(), bson_length(key), id.data(), bson_length(id));
  return filter;
}

Document by_id() {
  return ascending(keys::of<&Card::ID>);
}

bool is_document_refusal(const Error& error) {
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
      // Document validation failed; a document, or one grown by an update, past the limit.
      return error.code == 121 || error.code == 10334 || error.code == 17419;
    case MONGOC_ERROR_BSON:
      // The driver's own refusal before sending: a document larger than the server takes.
      return error.code == MONGOC_ERROR_BSON_INVALID;
    case MONGOC_ERROR_COMMAND:
      // A document that the driver will not send (an empty key, a key that starts with "$"); the
      // writes give no other argument that could be invalid.
      return error.code == MONGOC_ERROR_COMMAND_INVALID_ARG;
    default:
      return false;
  }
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
