#pragma once

// The texts of a reply's strings and member names, as the reader gives them or, where it refuses
// one for a lone surrogate escape (valid JSON that names no character and that UTF-8 cannot hold),
// with each such escape read as U+FFFD and the rest of the text kept.

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

namespace varko {

// The text of the JSON string `v`; `held` keeps it where a surrogate was replaced. Absent when the
// string cannot be read otherwise.
std::optional<std::string_view> json_text(simdjson::ondemand::value& v, std::string& held);

// The name of the object member `member`, as json_text reads a string.
std::optional<std::string_view> json_key(simdjson::ondemand::field& member, std::string& held);

}  // namespace varko
