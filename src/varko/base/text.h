#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace varko {

// A text of the card record and of its parts in 16 bytes, up to 15 of them in place and longer
// ones from the general allocator.
class Text {
 public:
  Text() noexcept { set_small(0); }
  explicit Text(std::string_view text) {
    set_small(0);
    assign(text);
  }
  Text(const Text& other) : Text(other.view()) {}
  Text(Text&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_small(0);
  }
  Text& operator=(const Text& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  Text& operator=(Text&& other) noexcept;
  Text& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  ~Text() { release(); }

  void assign(std::string_view text);

  std::string_view view() const noexcept {
    if (on_heap()) return {heap_pointer(), heap_size()};
    return {reinterpret_cast<const char*>(bytes_), bytes_[kTag]};
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::string operator+(const Text& a, std::string_view b);
  friend std::string operator+(std::string_view a, const Text& b);
  friend std::string operator+(const Text& a, const Text& b);
  friend std::ostream& operator<<(std::ostream& out, const Text& text);

 private:
  // In place: the bytes, then their number in the last byte. On the heap: the pointer, then the
  // size with its top bit set, which on a little-endian machine lands in that same last byte.
  static_assert(std::endian::native == std::endian::little);
  static constexpr size_t kTag = 15;
  static constexpr uint64_t kHeapBit = uint64_t{1} << 63;

  bool on_heap() const noexcept { return bytes_[kTag] & 0x80; }
  const char* heap_pointer() const noexcept {
    const char* pointer;
    std::memcpy(&pointer, bytes_, sizeof pointer);
    return pointer;
  }
  size_t heap_size() const noexcept {
    uint64_t size;
    std::memcpy(&size, bytes_ + 8, sizeof size);
    return static_cast<size_t>(size & ~kHeapBit);
  }
  void set_small(size_t size) noexcept { bytes_[kTag] = static_cast<unsigned char>(size); }
  void release() noexcept;

  alignas(8) unsigned char bytes_[16];
};

}  // namespace varko
