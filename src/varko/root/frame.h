#pragma once

#include <functional>

#include "varko/storage/storage.h"

namespace varko {

// The frame of every command: the banner, a connection and the card collection for `work`, then
// the disconnection.
void with_collection(const std::function<void(Collection&)>& work);

}  // namespace varko
