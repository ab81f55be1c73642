#pragma once

// The connection string's user information: where it ends, what it must escape to be read one way
// only, and its password kept out of every message; the '@'s of option values escaped.

#include <optional>
#include <string>
#include <string_view>

namespace varko {

// `text` with the password of `uri` masked wherever it stands whole: quoted, or as the password of
// user information (raw or percent-decoded).
std::string mask_password(std::string text, std::string_view uri);

// The user information of a connection string: between the scheme and the last '@' that is not in
// an option's value. Absent when there is none.
std::optional<std::string_view> user_info(std::string_view uri);

// `uri` with each '@' of an option's value written as %40, which both driver lines decode there to
// '@': the 2.x driver would take it for the end of user information.
std::string escape_option_ats(std::string_view uri);

// The escapes to write for the characters that let `info` be read in more than one way: the
// driver ends the user information at its first '@' and the host list at the first '/', the
// standard reading ends the host list at the first '/', '?' or '#'. Empty when there are none.
std::string ambiguous_escapes(std::string_view info);

}  // namespace varko
