#include "varko/base/text.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace varko {
namespace {

// The bytes of the longer texts. A listing makes some thirty of them a card and frees them all at
// its end; free lists by size, carved from large blocks, serve them without the general
// allocator's bookkeeping in time and in bytes. One thread owns it: the one that made the first
// long text (Debug builds check each use).
class TextBytes {
 public:
  char* take(size_t size) {
    check_thread();
    if (size > kLargest) return new char[size];
    Free*& list = free_[slot(size)];
    if (Free* first = list) {
      list = first->next;
      return reinterpret_cast<char*>(first);
    }
    size_t step = (slot(size) + 1) * kStep;
    if (left_ < step) {
      // Not zeroed: every byte is written before it is read.
      blocks_.emplace_back(new char[kBlock]);
      next_ = blocks_.back().get();
      left_ = kBlock;
    }
    left_ -= step;
    return std::exchange(next_, next_ + step);
  }

  void give_back(char* bytes, size_t size) noexcept {
    check_thread();
    if (size > kLargest) {
      delete[] bytes;
      return;
    }
    Free* freed = reinterpret_cast<Free*>(bytes);
    freed->next = free_[slot(size)];
    free_[slot(size)] = freed;
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr size_t kStep = 16, kLargest = 1024, kBlock = 256 * 1024;
  static size_t slot(size_t size) { return (size - 1) / kStep; }

  void check_thread() const noexcept {
#ifndef NDEBUG
    if (std::this_thread::get_id() != owner_) {
      std::fputs("varko: a text was made or freed off the one thread that texts may use\n", stderr);
      std::abort();
    }
#endif
  }

  Free* free_[kLargest / kStep] = {};
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
#ifndef NDEBUG
  std::thread::id owner_ = std::this_thread::get_id();
#endif
};

// Never destroyed: a static text that reached the heap after the pool was made would otherwise
// give its bytes back to a pool already gone, at the program's exit.
TextBytes& text_bytes() {
  static TextBytes& bytes = *new TextBytes;
  return bytes;
}

}  // namespace

void Text::release() noexcept {
  if (on_heap()) text_bytes().give_back(const_cast<char*>(heap_pointer()), heap_size());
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
  char* fresh = text_bytes().take(text.size());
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
