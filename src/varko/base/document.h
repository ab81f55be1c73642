#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

namespace varko {

// Owner of one bson_t (a filter, sort, update, pipeline stage or stored card), copied deep and
// empty once moved from.
class Document {
 public:
  Document();
  explicit Document(bson_t* adopted);  // takes ownership
  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(const Document& other);
  Document& operator=(Document&& other) noexcept;
  ~Document();

  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }

  // Relaxed extended JSON, for messages and tests.
  std::string json() const;

  friend bool operator==(const Document& a, const Document& b);

 private:
  bson_t* doc_;
};

// The length of a key or a text as libbson's calls take it.
inline int bson_length(std::string_view text) {
  return static_cast<int>(text.size());
}

// {key: 1}, a sort by one key, ascending; the 1 is a 64-bit integer, as every integer we send.
Document ascending(std::string_view key);

// The keys of an array's elements in turn: "0", "1", "2", ...
class ArrayKeys {
 public:
  // The next key; it stays valid until the next call.
  std::string_view next() {
    const char* key = nullptr;
    size_t length = bson_uint32_to_string(index_++, &key, buffer_, sizeof buffer_);
    return std::string_view(key, length);
  }

 private:
  uint32_t index_ = 0;
  char buffer_[16];
};

// Views the embedded document or array at `it` as `child` without copying; false for values of
// other kinds and for framing that does not hold.
bool nested_view(const bson_iter_t* it, bson_t* child);

}  // namespace varko
