#pragma once

#include <memory>

namespace varko {

// Hands a held handle to `destroy`; std::unique_ptr never passes it a null one.
template <auto destroy>
struct Destroy {
  template <class T>
  void operator()(T* handle) const noexcept {
    destroy(handle);
  }
};

// The owner of one C handle of the libraries, freed with the library's own function: move-only,
// empty after a move, and a move-assignment frees the handle that it replaces.
template <class T, auto destroy>
using Handle = std::unique_ptr<T, Destroy<destroy>>;

}  // namespace varko
