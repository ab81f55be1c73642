#pragma once

#include <string>
#include <string_view>

namespace varko {

// A text from outside (a reply, the database, an argument) as it may go to a terminal: control
// characters (C0 with tab, DEL, C1), the Unicode bidirectional controls and marks and the line and
// paragraph separators as \xNN or \uNNNN, bytes that are no UTF-8 as \xNN, the rest as it is.
std::string terminal_safe(std::string_view text);

}  // namespace varko
