#include <gtest/gtest.h>

#include <string>

#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

TEST(TerminalSafe, EscapesControlsAndBrokenUtf8) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      // Real card texts, byte for byte.
      {"Guardian of the Paper Lanterns", "Guardian of the Paper Lanterns"},
      {"Æther Vial — Lim-Dûl’s “Vault”", "Æther Vial — Lim-Dûl’s “Vault”"},
      {"紙灯籠の守護者", "紙灯籠の守護者"},
      {"★ † ½ 🂡 \xef\xbf\xbf", "★ † ½ 🂡 \xef\xbf\xbf"},
      {"back\\slash x1b", "back\\slash x1b"},
      {"", ""},
      // C0 (tab and newline included), DEL.
      {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd"},
      {"\x1b[32mgreen\x1b[0m", "\\x1b[32mgreen\\x1b[0m"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
      {"nul\0in"s, "nul\\x00in"},
      {"\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
      // C1 as characters: CSI, OSC, NEL, the last one.
      {"\xc2\x9b"
       "31m \xc2\x9d \xc2\x85 \xc2\x9f",
       "\\u009b31m \\u009d \\u0085 \\u009f"},
      {"\xc2\xa0 stays", "\xc2\xa0 stays"},  // no-break space, just past C1
      // Bidirectional controls and marks, line and paragraph separators; their neighbours (zero
      // width space, word joiner, LRI's neighbours, Arabic letters) stay.
      {"abc\u202e24", "abc\\u202e24"},
      {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069",
       "\\u202a\\u202b\\u202c\\u202d "
       "\\u2066\\u2067\\u2068\\u2069"},
      {"\u200e\u200f\u061c \u2028\u2029", "\\u200e\\u200f\\u061c \\u2028\\u2029"},
      {"\u200b\u2027\u202f\u2060\u2065\u206a\u061b\u061d",
       "\u200b\u2027\u202f\u2060\u2065\u206a\u061b\u061d"},
      // Bytes that are not UTF-8, one escape each; what follows them is read afresh.
      {"bad \xff name", "bad \\xff name"},
      {"overlong \xc0\xaf \xc0\x80", "overlong \\xc0\\xaf \\xc0\\x80"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},
      {"\x80\xbf", "\\x80\\xbf"},
      {"\xc2\x1b", "\\xc2\\x1b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(terminal_safe(text), expected) << text;
}

}  // namespace
}  // namespace varko
