#include "varko/json_document.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "varko/base/document.h"
#include "varko/json_text.h"

namespace varko {
namespace {

namespace od = simdjson::ondemand;

Decoded append_json(bson_t* parent, std::string_view key, od::value v, int depth, bool& too_deep,
                    SizeBudget& budget);
Decoded append_json_object(Document& doc, od::object object, int depth, bool& too_deep,
                           SizeBudget& budget);

// One JSON value as the BSON value of the same kind; numbers become doubles.
Decoded append_json(bson_t* parent, std::string_view key, od::value v, int depth, bool& too_deep,
                    SizeBudget& budget) {
  od::json_type type;
  if (v.type().get(type)) return false;
  if ((type == od::json_type::array || type == od::json_type::object) && depth >= kMaxNesting) {
    too_deep = true;
    return false;
  }
  const char* k = key.data();
  const int kl = bson_length(key);
  switch (type) {
    case od::json_type::string: {
      std::string held;
      std::optional<std::string_view> s = json_text(v, held);
      if (!s) {  // a string that cannot be read keeps its place as null
        bson_append_null(parent, k, kl);
        return budget.take(element_size(key, 0));
      }
      bson_append_utf8(parent, k, kl, s->data(), bson_length(*s));
      return budget.take(element_size(key, string_size(*s)));
    }
    case od::json_type::number: {
      double d;
      // So does a number beyond the double range (1e400).
      if (v.get_double().get(d)) {
        bson_append_null(parent, k, kl);
        return budget.take(element_size(key, 0));
      }
      bson_append_double(parent, k, kl, d);
      return budget.take(element_size(key, sizeof d));
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b)) return false;
      bson_append_bool(parent, k, kl, b);
      return budget.take(element_size(key, 1));
    }
    case od::json_type::null:
      bson_append_null(parent, k, kl);
      return budget.take(element_size(key, 0));
    case od::json_type::array: {
      od::array items;
      if (v.get_array().get(items)) return false;
      // The nested document's length and closing byte.
      if (!budget.take(element_size(key, 5))) return false;
      Document child;
      Decoded ok = append_json_array(child.get(), items, depth + 1, too_deep, budget);
      bson_append_array(parent, k, kl, child.get());
      return ok;
    }
    case od::json_type::object: {
      od::object object;
      if (v.get_object().get(object)) return false;
      if (!budget.take(element_size(key, 5))) return false;
      Document child;
      Decoded ok = append_json_object(child, object, depth + 1, too_deep, budget);
      bson_append_document(parent, k, kl, child.get());
      return ok;
    }
    default:  // a kind that newer readers tell apart (unknown) is malformed here
      return false;
  }
}

// `doc` with the values of `replaced` in the places of those under the same keys. Each value of
// `replaced` is a document holding that one element.
Document with_members_replaced(const Document& doc,
                               const std::unordered_map<std::string_view, Document>& replaced) {
  Document out;
  bson_iter_t it;
  bson_iter_init(&it, doc.get());
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    bson_iter_t replacement;
    auto found = replaced.find(key);
    const bson_iter_t* source = &it;
    if (found != replaced.end() && bson_iter_init(&replacement, found->second.get()) &&
        bson_iter_next(&replacement)) {
      source = &replacement;
    }
    bson_append_iter(out.get(), key.data(), bson_length(key), source);
  }
  return out;
}

// The members of an object as a document. A name given twice takes the last value, in the place of
// the first, as at the top level: a document holding a key twice is no document the database
// takes. Later values are kept apart and put in place once, so that many repeats cost one copy.
Decoded append_json_object(Document& doc, od::object object, int depth, bool& too_deep,
                           SizeBudget& budget) {
  // Views into the parser's buffer, alive till the end, or into `replaced`.
  std::unordered_set<std::string_view> names;
  std::unordered_map<std::string_view, Document> repeats;
  std::deque<std::string> replaced;
  Decoded ok = true;
  for (auto member_result : object) {
    od::field member;
    if (std::move(member_result).get(member)) {
      ok = false;
      break;
    }
    std::string held;
    std::optional<std::string_view> key = json_key(member, held);
    if (!key) continue;  // a name that cannot be read is dropped
    std::string_view name = *key;
    if (!held.empty()) name = replaced.emplace_back(std::move(held));
    // A document key cannot hold a NUL byte; such a member has nowhere to go.
    if (name.find('\0') != std::string_view::npos) continue;
    if (names.insert(name).second) {
      ok = append_json(doc.get(), name, member.value(), depth, too_deep, budget);
    } else {
      Document repeated;
      ok = append_json(repeated.get(), name, member.value(), depth, too_deep, budget);
      if (!bson_empty(repeated.get())) repeats.insert_or_assign(name, std::move(repeated));
    }
    if (!ok) break;
  }
  if (!repeats.empty()) doc = with_members_replaced(doc, repeats);
  return ok;
}

}  // namespace

Decoded append_json_array(bson_t* array, od::array items, int depth, bool& too_deep,
                          SizeBudget& budget) {
  ArrayKeys keys;
  for (auto item_result : items) {
    od::value item;
    if (std::move(item_result).get(item)) return false;
    if (!append_json(array, keys.next(), item, depth, too_deep, budget)) {
      return false;
    }
  }
  return true;
}

}  // namespace varko
