#include "varko/base/text.h"

#include <ostream>

namespace varko {

void Text::release() noexcept {
  if (on_heap()) delete[] heap_pointer();
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_small(0);
  }
  return *this;
}

void Text::assign(std::string_view text) {
  if (on_heap() && text.size() == heap_size()) {
    // Same size: the bytes go where the old ones were (memmove: `text` may be a view of them).
    std::memmove(const_cast<char*>(heap_pointer()), text.data(), text.size());
    return;
  }
  // Copied before the old bytes go: `text` may be a view of them.
  if (text.size() <= kTag) {
    unsigned char small[kTag];
    if (!text.empty()) std::memcpy(small, text.data(), text.size());
    release();
    if (!text.empty()) std::memcpy(bytes_, small, text.size());
    set_small(text.size());
    return;
  }
  char* fresh = new char[text.size()];
  std::memcpy(fresh, text.data(), text.size());
  release();
  uint64_t size = uint64_t{text.size()} | kHeapBit;
  std::memcpy(bytes_, &fresh, sizeof fresh);
  std::memcpy(bytes_ + 8, &size, sizeof size);
}

std::string operator+(const Text& a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  return out.append(a.view()).append(b);
}

std::string operator+(std::string_view a, const Text& b) {
  std::string out;
  out.reserve(a.size() + b.size());
  return out.append(a).append(b.view());
}

std::string operator+(const Text& a, const Text& b) {
  return a + b.view();
}

std::ostream& operator<<(std::ostream& out, const Text& text) {
  return out << text.view();
}

}  // namespace varko
