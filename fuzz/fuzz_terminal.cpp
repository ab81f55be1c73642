// Reply bytes, decoded as a card and also taken whole as a name, set code, set name and card path:
// every line and message the commands compose from them reaches the terminal as valid UTF-8 with
// no control character but the final newline, and a text that needs no escape is kept byte for
// byte.

#include <bson/bson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varko/card_document.h"
#include "varko/card_reply.h"
#include "varko/root/report.h"
#include "varko/utils/terminal_safe.h"

namespace {

[[noreturn]] void fail(const char* why, std::string_view shown) {
  std::fprintf(stderr, "%s: ", why);
  for (unsigned char c : shown) std::fprintf(stderr, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// What a terminal would act on rather than show: C0, DEL, C1, the bidirectional controls and
// marks, the line and paragraph separators.
bool acts_on_terminal(bson_unichar_t c) {
  return c <= 0x1f || (0x7f <= c && c <= 0x9f) || (0x202a <= c && c <= 0x202e) ||
         (0x2066 <= c && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c ||
         (0x2028 <= c && c <= 0x2029);
}

bool needs_no_escape(std::string_view text) {
  if (!bson_utf8_validate(text.data(), text.size(), /*allow_null=*/false)) return false;
  for (const char* p = text.data(); p < text.data() + text.size(); p = bson_utf8_next_char(p)) {
    if (acts_on_terminal(bson_utf8_get_char(p))) return false;
  }
  return true;
}

void check_message(std::string_view message) {
  if (!needs_no_escape(message)) fail("a message acts on the terminal", message);
}

// A report line: terminal-safe text and its one newline at the end.
void check_line(std::string_view line) {
  if (line.empty() || line.back() != '\n') fail("a report line without its newline", line);
  check_message(line.substr(0, line.size() - 1));
}

void check_card(const varko::Card& card) {
  using namespace varko;
  check_line(card_line(part_of<CardLine>(card)));
  check_line(set_heading(part_of<SetLine>(card)));
  check_line(set_card_line(part_of<SetLine>(card)));
  check_line(set_summary_line(card.SetName, card.Prices.Eur, 1.0));
  check_line(progress_line(1, 1, part_of<RefreshTarget>(card)));
  check_message(added_message(card));
  check_message(no_set_message(card.Set));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varko;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string shown = terminal_safe(input);
  check_message(shown);
  if (needs_no_escape(input) && shown != input) fail("a text that needs no escape changed", shown);

  check_card(card_from_reply(input));
  Card raw;
  raw.Name = raw.Set = raw.SetName = raw.ID = std::string(input);
  check_card(raw);
  return 0;
}
