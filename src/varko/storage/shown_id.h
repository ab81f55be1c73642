#pragma once

// The `_id` of a stored document as messages name it (shown_id.cpp).

#include <bson/bson.h>

#include <string>

namespace varko {

// The `_id` of a stored document as a message names it, terminal-safe: a text in double quotes,
// ObjectId("..."), any other value as its extended JSON; (none) when there is no `_id`.
std::string shown_id(const bson_t* doc);

}  // namespace varko
