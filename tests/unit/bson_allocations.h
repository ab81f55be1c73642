#pragma once

#include <bson/bson.h>

#include <cstdlib>
#include <unordered_set>

namespace varko {

// While one lives, libbson and the database driver allocate through the system allocator and the
// blocks that they take and give back are counted: an owner that forgets a free, or frees what it
// did not own, shows in live() without a sanitizer. One at a time, on one thread.
class BsonAllocations {
 public:
  BsonAllocations() {
    blocks().clear();
    bson_mem_set_vtable(&kCounting);
  }
  ~BsonAllocations() { bson_mem_restore_vtable(); }
  BsonAllocations(const BsonAllocations&) = delete;
  BsonAllocations& operator=(const BsonAllocations&) = delete;

  // The blocks taken since this was made and not given back yet.
  size_t live() const { return blocks().size(); }

 private:
  static std::unordered_set<void*>& blocks() {
    static std::unordered_set<void*> taken;
    return taken;
  }
  static void* taken(void* block) {
    if (block) blocks().insert(block);
    return block;
  }
  static void* counted_malloc(size_t size) { return taken(std::malloc(size)); }
  static void* counted_calloc(size_t count, size_t size) { return taken(std::calloc(count, size)); }
  static void* counted_realloc(void* block, size_t size) {
    // A block taken before this was made stays uncounted when it moves.
    bool counted = !block || blocks().erase(block) > 0;
    void* moved = std::realloc(block, size);
    return counted ? taken(moved) : moved;
  }
  static void counted_free(void* block) {
    blocks().erase(block);
    std::free(block);
  }
  static void* counted_aligned_alloc(size_t alignment, size_t size) {
    return taken(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment));
  }

  static constexpr bson_mem_vtable_t kCounting = {
      .malloc = counted_malloc,
      .calloc = counted_calloc,
      .realloc = counted_realloc,
      .free = counted_free,
      .aligned_alloc = counted_aligned_alloc,
      .padding = {},
  };
};

}  // namespace varko
