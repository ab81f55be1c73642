#include <gtest/gtest.h>

#include "varko/card_document.h"
#include "varko/root/report.h"

namespace varko {
namespace {

Card card(std::string name, std::string set, int64_t number, double eur, int64_t count = 1) {
  Card c;
  c.Name = std::move(name);
  c.Set = std::move(set);
  c.SetName = "Set of " + c.Set;
  c.CollectorNumber = number;
  c.Prices.Eur = eur;
  c.VarkoCount = count;
  c.ID = "id-" + c.Name;
  return c;
}

// The lines of a stored card, each from the part that its command reads.
std::string card_line(const Card& c) {
  return card_line(part_of<CardLine>(c));
}
std::string set_heading(const Card& c) {
  return set_heading(part_of<SetLine>(c));
}
std::string set_card_line(const Card& c) {
  return set_card_line(part_of<SetLine>(c));
}
std::string progress_line(size_t index, size_t total, const Card& c) {
  return progress_line(index, total, part_of<RefreshTarget>(c));
}
std::string lookup_path(const Card& c) {
  return lookup_path(part_of<RefreshTarget>(c));
}

TEST(ReportLines, Bytes) {
  EXPECT_EQ(card_line(card("Foo", "abc", 7, 1.5)), "Foo (abc) 1.50\n");
  EXPECT_EQ(card_line(card("Bar", "", 0, 0.004)), "Bar () 0.00\n");
  EXPECT_EQ(set_card_line(card("Foo", "abc", 7, 0.3, 2)), "2x 7 Foo 0.30\n");
  EXPECT_EQ(set_summary_line("Time Spiral", 12.5, 4.0), "* Time Spiral (12.50 Eur) 4\n");
  EXPECT_EQ(set_summary_line("Dominaria", 3.75, 3.0), "* Dominaria (3.75 Eur) 3\n");
  EXPECT_EQ(progress_line(2, 3, card("Foo", "abc", 7, 0)), "Updating (2/3): Foo (Set of abc)...\n");
  EXPECT_EQ(set_heading(card("Foo", "abc", 7, 0)), "Set of abc\n");
  EXPECT_EQ(added_message(card("Foo", "abc", 7, 0)), "\"Foo\" (0.00 Eur) added to Collection.");
  EXPECT_EQ(no_set_message("xyz"), "No cards of set \"xyz\" in Collection.");
  EXPECT_EQ(count_message(part_of<HeldCount>(card("Foo", "abc", 7, 0, 3))),
            "Updating Card \"Foo\" amount to 3");
  EXPECT_EQ(count_at_limit_message(part_of<HeldCount>(card("Foo", "abc", 7, 0, INT64_MAX))),
            "Card \"Foo\" amount stays at 9223372036854775807, the most that can be counted");
}

TEST(ReportLines, OutsideTextIsTerminalSafe) {
  Card c = card("Forest\r\x1b[32m\"Black Lotus\"", "ne\x07o", 7, 1.5, 2);
  c.SetName = "Kamigawa\u202e\xff";
  const std::string name = "Forest\\x0d\\x1b[32m\"Black Lotus\"";
  const std::string set_name = "Kamigawa\\u202e\\xff";
  EXPECT_EQ(card_line(c), name + " (ne\\x07o) 1.50\n");
  EXPECT_EQ(set_heading(c), set_name + "\n");
  EXPECT_EQ(set_card_line(c), "2x 7 " + name + " 1.50\n");
  EXPECT_EQ(set_summary_line(c.SetName, 3, 2), "* " + set_name + " (3.00 Eur) 2\n");
  EXPECT_EQ(progress_line(1, 1, c), "Updating (1/1): " + name + " (" + set_name + ")...\n");
  EXPECT_EQ(added_message(c), "\"" + name + "\" (1.50 Eur) added to Collection.");
  EXPECT_EQ(no_set_message("a\nb"), "No cards of set \"a\\x0ab\" in Collection.");
  EXPECT_EQ(count_message(part_of<HeldCount>(c)), "Updating Card \"" + name + "\" amount to 2");
  EXPECT_EQ(count_at_limit_message(part_of<HeldCount>(c)),
            "Card \"" + name + "\" amount stays at 2, the most that can be counted");
  // The path keeps the stored text: the lookup encodes it.
  EXPECT_EQ(lookup_path(c), "ne\x07o/7");
}

TEST(ReportLines, LookupPath) {
  // Collector numbers that were not plain integers are stored as 0: the id names the card, in
  // any language. set/number is the English printing; others add their language.
  struct Row {
    int64_t number;
    std::string lang, path;
  } rows[] = {{42, "", "abc/42"},    {42, "en", "abc/42"}, {42, "ja", "abc/42/ja"},
              {5, "de", "abc/5/de"}, {0, "", "id-Foo"},    {0, "ja", "id-Foo"}};
  for (const Row& row : rows) {
    Card c = card("Foo", "abc", row.number, 0);
    c.Lang = row.lang;
    EXPECT_EQ(lookup_path(c), row.path) << row.number << " " << row.lang;
  }
}

}  // namespace
}  // namespace varko
