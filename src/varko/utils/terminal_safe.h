#pragma once

#include <string>
#include <string_view>

namespace varko {

// `text` as it may go to a terminal: control characters (C0 with tab, DEL, C1), the Unicode
// bidirectional controls and marks and the line and paragraph separators written as \xNN or
// \uNNNN, bytes that are not UTF-8 as \xNN; everything else byte for byte. For texts from outside
// (replies, the database, the user's arguments).
std::string terminal_safe(std::string_view text);

}  // namespace varko
