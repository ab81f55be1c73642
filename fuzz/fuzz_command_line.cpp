// A usage text and a command line, apart by NUL bytes (the text first, then each argument): the
// grammar read from any text stays inside it, and what the parser makes of any arguments holds
// to rules checked here apart from its code: a match takes the line's literal words at their
// places and gives the other words, in order, as its operands; help comes only from an option
// before "--"; an error names an option.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/usage.h"

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

bool inside(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

void check_grammar(const varko::UsageGrammar& grammar, std::string_view text) {
  if (!grammar.fault.empty()) return;
  if (!grammar.section.starts_with("Usage:") || !inside(grammar.section, text)) {
    fail("the usage section is not a part of the text from \"Usage:\"");
  }
  if (grammar.line_count == 0) fail("a grammar without a usage line");
  for (std::size_t i = 0; i < grammar.line_count; ++i) {
    const varko::UsageLine& line = grammar.lines[i];
    int repeated = 0;
    for (std::size_t j = 0; j < line.size; ++j) {
      const varko::UsageElement& element = line.elements[j];
      if (element.name.empty() || !inside(element.name, grammar.section)) {
        fail("an element that is not a word of the usage lines");
      }
      repeated += element.kind == varko::UsageElement::kOperands;
    }
    if (repeated > 1) fail("a usage line with two repeated operands");
  }
}

void check_parse(const varko::UsageGrammar& grammar, const std::vector<std::string_view>& args) {
  varko::CommandLine line = varko::parse_command_line(grammar, args);
  // The words: what is no option, and everything after the first "--" but it.
  std::vector<std::string_view> words;
  bool ended = false;
  bool option_given = false;
  for (std::string_view arg : args) {
    if (!ended && arg == "--") {
      ended = true;
    } else if (ended || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
    } else {
      option_given = true;
    }
  }
  switch (line.outcome) {
    case varko::CommandLine::kHelp:
    case varko::CommandLine::kVersion:
      if (!option_given) fail("help or version without an option before \"--\"");
      break;
    case varko::CommandLine::kUsageError:
      if (!line.message.empty() && !option_given) fail("an option error without an option");
      break;
    case varko::CommandLine::kMatch: {
      if (option_given) fail("a match with an option given");
      if (line.line >= grammar.line_count) fail("a match of no usage line");
      const varko::UsageLine& usage = grammar.lines[line.line];
      std::size_t literals = 0;
      for (std::size_t j = 0; j < usage.size; ++j) {
        literals += usage.elements[j].kind == varko::UsageElement::kWord;
      }
      if (line.operands.size() + literals != words.size()) fail("operands lost or made up");
      // The literal words stand at their places counted from either end, the repeated operand
      // between them; the operands are the other words in order.
      std::size_t operand = 0;
      for (std::size_t w = 0, j = 0; w < words.size(); ++w) {
        const varko::UsageElement& element = usage.elements[j];
        if (element.kind == varko::UsageElement::kWord) {
          if (words[w] != element.name) fail("a literal word that was not given");
        } else if (line.operands[operand++] != words[w]) {
          fail("an operand other than the word given");
        }
        bool more =
            element.kind == varko::UsageElement::kOperands && words.size() - w > usage.size - j;
        if (!more) ++j;
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input.substr(0, input.find('\0'));
  std::vector<std::string_view> args;
  for (std::size_t at = text.size(); at < input.size();) {
    std::size_t end = input.find('\0', at + 1);
    args.push_back(input.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
    at = end == std::string_view::npos ? input.size() : end;
  }
  varko::UsageGrammar grammar = varko::read_usage(text);
  check_grammar(grammar, text);
  if (grammar.fault.empty()) check_parse(grammar, args);
  return 0;
}
