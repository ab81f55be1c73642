// The `_id` of a stored document as the fatal line names it.

#include "varko/storage/shown_id.h"

#include <string_view>

#include "varko/base/document.h"
#include "varko/stored_keys.h"
#include "varko/utils/terminal_safe.h"

namespace varko {

std::string shown_id(const bson_t* doc) {
  constexpr std::string_view key = keys::of<&Card::ID>;
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, doc, key.data(), bson_length(key))) {
    return "(none)";
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    // Quoted as the shell writes a string, so that an id with blanks or quotes reads as one.
    std::string quoted = "\"";
    for (char c : std::string_view(text, length)) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return terminal_safe(quoted + "\"");
  }
  if (BSON_ITER_HOLDS_OID(&it)) {
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    return std::string("ObjectId(\"") + hex + "\")";
  }
  // Any other kind as its relaxed extended JSON, taken from the one-key document {"v": value}.
  Document alone;
  bson_append_iter(alone.get(), "v", 1, &it);
  std::string json = alone.json();
  constexpr std::string_view kOpen = "{ \"v\" : ", kClose = " }";
  if (!json.starts_with(kOpen) || !json.ends_with(kClose)) return "(unreadable)";
  return terminal_safe(
      std::string_view(json).substr(kOpen.size(), json.size() - kOpen.size() - kClose.size()));
}

}  // namespace varko
