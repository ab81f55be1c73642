/*
 * Each Document owns at most one bson_t, and a null pointer is the moved-from state, which
 * copying, json(), comparison and destruction all accept.
 */
#include "varko/base/document.h"

#include <utility>

namespace varko {

Document::Document() : doc_(bson_new()) {}

Document::Document(bson_t* adopted) : doc_(adopted) {}

Document::Document(const Document& other) : doc_(other.doc_ ? bson_copy(other.doc_) : nullptr) {}

Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}

Document& Document::operator=(const Document& other) {
  // The temporary copy is finished before the move assignment destroys the old bson_t.
  if (this != &other) *this = Document(other);
  return *this;
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    if (doc_) bson_destroy(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}

Document::~Document() {
  if (doc_) bson_destroy(doc_);
}

std::string Document::json() const {
  if (!doc_) return {};
  size_t length = 0;
  char* text = bson_as_relaxed_extended_json(doc_, &length);
  // A failed conversion gives a null text, which becomes an empty string.
  std::string result(text ? text : "", text ? length : 0);
  bson_free(text);
  return result;
}

Document ascending(std::string_view key) {
  Document sort;
  bson_append_int64(sort.get(), key.data(), bson_length(key), 1);
  return sort;
}

bool nested_view(const bson_iter_t* it, bson_t* child) {
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &length, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_array(it, &length, &data);
  }
  // For other kinds of value data stays null and child is left untouched. On success child borrows
  // the iterated document's bytes, so it must not outlive them.
  return data != nullptr && bson_init_static(child, data, length);
}

bool operator==(const Document& a, const Document& b) {
  // Two empty Documents are equal; an empty one never equals one that holds a bson_t, even {}.
  if (!a.doc_ || !b.doc_) return a.doc_ == b.doc_;
  return bson_equal(a.doc_, b.doc_);
}

}  // namespace varko
