#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/usage.h"

namespace varko {
namespace {

// The program's usage text, written apart from varko.cpp's as the end-to-end tests' is: both
// hold the program to the same table of command lines.
constexpr std::string_view kUsage =
    "Varko\n\nUsage:\n  varko add <card>...\n  varko cards\n  varko set <set>\n  varko sets\n"
    "  varko update\n\nOptions:\n  -h --help     Show this screen.\n  --version     Show "
    "version.\n";

static_assert(kUsage.size() == 170);
constexpr UsageGrammar kGrammar = read_usage(kUsage);
static_assert(kGrammar.fault.empty());
static_assert(!read_usage("Usage:\n  prog [options]\n").fault.empty());

CommandLine parse(const UsageGrammar& grammar, const std::vector<std::string>& words) {
  std::vector<std::string_view> arguments(words.begin(), words.end());
  return parse_command_line(grammar, arguments);
}

CommandLine match(std::size_t line, std::vector<std::string> operands) {
  return {CommandLine::kMatch, line, std::move(operands), ""};
}

CommandLine error(std::string message) {
  return {CommandLine::kUsageError, 0, {}, message};
}

// A column of tests/command_lines.txt: words split at single blanks, "" the empty word, \xNN a
// byte.
std::vector<std::string> words_of(std::string_view column) {
  std::vector<std::string> words;
  while (!column.empty()) {
    std::string_view word = column.substr(0, column.find(' '));
    column.remove_prefix(std::min(column.size(), word.size() + 1));
    std::string text;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word.substr(i).starts_with("\\x")) {
        text += static_cast<char>(std::stoi(std::string(word.substr(i + 2, 2)), nullptr, 16));
        i += 3;
      } else {
        text += word[i];
      }
    }
    words.push_back(word == "\"\"" ? "" : text);
  }
  return words;
}

TEST(CommandLine, Table) {
  std::ifstream file(VARKO_COMMAND_LINES);
  ASSERT_TRUE(file) << VARKO_COMMAND_LINES;
  int rows = 0;
  for (std::string row; std::getline(file, row);) {
    if (row.empty() || row.starts_with('#')) continue;
    std::string_view rest = row;
    std::string_view outcome = rest.substr(0, rest.find('\t'));
    rest.remove_prefix(outcome.size() + 1);
    std::string_view args = rest.substr(0, rest.find('\t'));
    std::string_view detail =
        args.size() < rest.size() ? rest.substr(args.size() + 1) : std::string_view();

    CommandLine expected;
    if (outcome == "help") {
      expected.outcome = CommandLine::kHelp;
    } else if (outcome == "version") {
      expected.outcome = CommandLine::kVersion;
    } else if (outcome == "error") {
      expected = error(std::string(detail));
    } else if (outcome == "match") {
      std::vector<std::string> named = words_of(detail);
      std::size_t line = 0;
      while (line < kGrammar.line_count && kGrammar.lines[line].elements[0].name != named[0])
        ++line;
      expected = match(line, {named.begin() + 1, named.end()});
    } else {
      ASSERT_EQ(outcome, "mismatch") << row;
    }
    EXPECT_EQ(parse(kGrammar, words_of(args)), expected) << row;
    ++rows;
  }
  EXPECT_GT(rows, 0);
}

TEST(CommandLine, Texts) {
  EXPECT_EQ(help_text(kGrammar), std::string(kUsage.substr(0, kUsage.size() - 1)) + "\n");
  constexpr std::string_view kSection =
      "Usage:\n  varko add <card>...\n  varko cards\n  varko set <set>\n  varko sets\n"
      "  varko update\n";
  EXPECT_EQ(usage_error_text(kGrammar, ""), kSection);
  EXPECT_EQ(usage_error_text(kGrammar, "--help must not have an argument"),
            "--help must not have an argument\n" + std::string(kSection));
  // Newlines around the text are not shown, nor is a missing last newline.
  EXPECT_EQ(help_text(read_usage("\n\nT\n\nUsage:\n  p a\n\n\n")), "T\n\nUsage:\n  p a\n");
  EXPECT_EQ(usage_error_text(read_usage("Usage:\n  p a"), ""), "Usage:\n  p a\n");
}

TEST(CommandLine, GrammarOfTheUsageText) {
  ASSERT_EQ(kGrammar.line_count, 5u);
  const UsageLine& add = kGrammar.lines[0];
  ASSERT_EQ(add.size, 2u);
  EXPECT_EQ(add.elements[0].kind, UsageElement::kWord);
  EXPECT_EQ(add.elements[0].name, "add");
  EXPECT_EQ(add.elements[1].kind, UsageElement::kOperands);
  EXPECT_EQ(add.elements[1].name, "<card>");
  EXPECT_EQ(kGrammar.lines[2].elements[1].kind, UsageElement::kOperand);
  ASSERT_EQ(kGrammar.option_count, 2u);
  EXPECT_EQ(kGrammar.options[0].size, 2u);
  EXPECT_EQ(kGrammar.options[0].names[1], "--help");
  EXPECT_EQ(kGrammar.options[1].names[0], "--version");
}

// Usage texts that the parser does not read have a fault, so that a program whose text is one
// does not compile.
TEST(CommandLine, TextsOutsideTheGrammar) {
  const char* faulty[] = {
      "Varko\n",                                             // no "Usage:"
      "Usage:\n",                                            // no usage line
      "Usage:\nprog a\n",                                    // not indented
      "Usage:\n  prog [options]\n",                          // brackets
      "Usage:\n  prog (a | b)\n",                            // alternatives
      "Usage:\n  prog a -x\n",                               // an option in a usage line
      "Usage:\n  prog a <b>... <c>...\n",                    // two repeated operands
      "Usage:\n  prog a <>\n",                               // an operand without a name
      "Usage:\n  prog a\n  other b\n",                       // two programs
      "Usage:\n  prog a\n\nOptions:\n  -o FILE  Out.\n",     // an option with a value
      "Usage:\n  prog a\n\nOptions:\n  --o=<x>  Out.\n",     // another
      "Usage:\n  prog a\n\nOptions:\n  -h  A.\n  -h  B.\n",  // one name twice
      "Usage:\n  prog a\n\nOptions:\n  -h  A.\n\nMore.\n",   // text after the options
      "Usage:\n  prog a\n\nExamples:\n  prog a\n",           // another section
  };
  for (const char* text : faulty) EXPECT_FALSE(read_usage(text).fault.empty()) << text;
  EXPECT_EQ(read_usage("Usage:\n  prog a\n").fault, "");
  EXPECT_EQ(read_usage("Usage:\n  prog a\n\nOptions:\n  -q, --quiet  Q.\n").fault, "");
}

// What the program's own text does not show: an operand before the repeated one, another after
// it, a line without words, and a flag of no effect.
TEST(CommandLine, OtherGrammars) {
  constexpr UsageGrammar kCopy = read_usage(
      "Usage:\n  cp copy <to> <from>... <mode>\n  cp\n\nOptions:\n  -q, --quiet  Quiet.\n"
      "  --version  V.\n");
  static_assert(kCopy.fault.empty());
  EXPECT_EQ(parse(kCopy, {"copy", "t", "a", "b", "m"}), match(0, {"t", "a", "b", "m"}));
  EXPECT_EQ(parse(kCopy, {"copy", "t", "a", "m"}), match(0, {"t", "a", "m"}));
  EXPECT_EQ(parse(kCopy, {"copy", "t", "m"}), error(""));
  EXPECT_EQ(parse(kCopy, {}), match(1, {}));
  EXPECT_EQ(parse(kCopy, {"-q"}), error(""));
  EXPECT_EQ(parse(kCopy, {"--qu"}), error(""));
  EXPECT_EQ(parse(kCopy, {"--q=1"}), error("--quiet must not have an argument"));
  EXPECT_EQ(parse(kCopy, {"--=1"}), error("'--' is not a unique prefix: --quiet, --version"));
  // No help flag in its options: -h is as unknown as any.
  EXPECT_EQ(parse(kCopy, {"-h"}), error(""));
}

// Many operands, as a long `add` gives: every one kept, in order.
TEST(CommandLine, ManyOperands) {
  std::vector<std::string> words{"add"};
  for (int i = 0; i < 40000; ++i) words.push_back("set/" + std::to_string(i));
  CommandLine line = parse(kGrammar, words);
  ASSERT_EQ(line.outcome, CommandLine::kMatch);
  EXPECT_EQ(line.operands, std::vector<std::string>(words.begin() + 1, words.end()));
}

}  // namespace
}  // namespace varko
