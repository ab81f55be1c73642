#pragma once

// A command-line parser whose grammar is a usage text: the text that --help shows is the one place
// that defines the command line. It reads this much of it:
//
//   Title, free text
//
//   Usage:
//     prog add <card>...        literal words, operands <x>, and one <x>... a line (one or more)
//     prog set <set>
//
//   Options:
//     -h --help     Show this screen.      flags: -x and --long names of one flag, no values
//     --version     Show version.
//
// A text outside that (brackets, alternatives, options in usage lines, options with values) has
// a fault, which read_usage() finds at compile time where the text is a constant.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varko {

// One element of a usage line.
struct UsageElement {
  enum Kind { kWord, kOperand, kOperands };  // "add", "<set>", "<card>..." (one or more)
  Kind kind = kWord;
  std::string_view name;  // "add", "<set>", "<card>"
};

struct UsageLine {
  std::array<UsageElement, 8> elements{};
  std::size_t size = 0;
};

// The names of one flag in the Options section ("-h", "--help").
struct UsageOption {
  std::array<std::string_view, 4> names{};
  std::size_t size = 0;
};

// The grammar read from a usage text; it refers to the text, which outlives it.
struct UsageGrammar {
  std::string_view text;     // the whole usage text
  std::string_view section;  // from "Usage:" to the end of the last usage line
  std::array<UsageLine, 16> lines{};
  std::size_t line_count = 0;
  std::array<UsageOption, 8> options{};
  std::size_t option_count = 0;
  std::string_view fault;  // why the text is outside the grammar above; empty when it is not
};

namespace usage_detail {

constexpr bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

constexpr bool is_name(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// The next line of `text`, without its newline; `text` moves past it.
constexpr std::string_view take_line(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The next word of `line` up to a blank, leading blanks skipped; `line` moves past it.
constexpr std::string_view take_word(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  std::size_t end = line.find(' ');
  std::string_view word = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return word;
}

constexpr UsageElement element_of(std::string_view word) {
  if (word.ends_with("...")) {
    word.remove_suffix(3);
    return {UsageElement::kOperands, word};
  }
  return {word.starts_with('<') ? UsageElement::kOperand : UsageElement::kWord, word};
}

constexpr bool is_element(std::string_view word) {
  if (word.ends_with("...")) {
    word.remove_suffix(3);
    return word.size() > 2 && word.front() == '<' && word.back() == '>' &&
           is_name(word.substr(1, word.size() - 2));
  }
  if (word.starts_with('<')) {
    return word.size() > 2 && word.back() == '>' && is_name(word.substr(1, word.size() - 2));
  }
  return is_name(word) && word.front() != '-';
}

// "-x" or "--long".
constexpr bool is_option_name(std::string_view word) {
  if (word.size() == 2) return word[0] == '-' && word[1] != '-' && is_name_char(word[1]);
  return word.size() > 2 && word.starts_with("--") && is_name(word.substr(2));
}

// Where `part` ends in `text`, which holds it.
constexpr std::size_t end_in(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data()) + part.size();
}

constexpr std::string_view read_usage_lines(std::string_view& text, UsageGrammar& grammar) {
  std::string_view program;
  while (!text.empty()) {
    std::string_view rest = text;
    std::string_view line = take_line(rest);
    if (line.empty()) break;
    text = rest;
    std::size_t end = end_in(grammar.text, line);
    if (!line.starts_with(' ')) return "a usage line does not start with a blank";
    std::string_view word = take_word(line);
    if (program.empty()) program = word;
    if (word != program) return "the usage lines name two programs";
    if (grammar.line_count == grammar.lines.size()) return "more usage lines than the parser holds";
    UsageLine& usage_line = grammar.lines[grammar.line_count++];
    bool repeats = false;
    for (word = take_word(line); !word.empty(); word = take_word(line)) {
      if (!is_element(word)) return "a usage line holds more than words, <x> and <x>...";
      UsageElement element = element_of(word);
      if (element.kind == UsageElement::kOperands) {
        if (repeats) return "a usage line repeats two operands";
        repeats = true;
      }
      if (usage_line.size == usage_line.elements.size()) {
        return "a usage line is longer than the parser holds";
      }
      usage_line.elements[usage_line.size++] = element;
    }
    std::size_t start = end_in(grammar.text, grammar.section) - grammar.section.size();
    grammar.section = grammar.text.substr(start, end - start);
  }
  return grammar.line_count == 0 ? "no usage line" : "";
}

constexpr bool names_taken(const UsageGrammar& grammar, std::string_view name) {
  for (std::size_t i = 0; i < grammar.option_count; ++i) {
    const UsageOption& option = grammar.options[i];
    for (std::size_t j = 0; j < option.size; ++j) {
      if (option.names[j] == name) return true;
    }
  }
  return false;
}

constexpr std::string_view read_options(std::string_view& text, UsageGrammar& grammar) {
  while (!text.empty()) {
    std::string_view rest = text;
    std::string_view line = take_line(rest);
    if (line.empty()) break;
    text = rest;
    if (!line.starts_with(' ')) return "an option line does not start with a blank";
    if (grammar.option_count == grammar.options.size()) return "more options than the parser holds";
    UsageOption& option = grammar.options[grammar.option_count];
    // Names, apart by ", " or a blank, up to two blanks before the description.
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && !line.starts_with("  ")) {
      std::size_t end = line.find_first_of(" ,");
      std::string_view name = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
      if (!is_option_name(name)) return "an option line names more than -x and --long flags";
      if (names_taken(grammar, name)) return "two option lines share a name";
      if (option.size == option.names.size())
        return "an option has more names than the parser holds";
      option.names[option.size++] = name;
      if (line.starts_with(", ")) {
        line.remove_prefix(2);
      } else if (line.starts_with(' ') && !line.starts_with("  ")) {
        line.remove_prefix(1);
      }
    }
    if (option.size == 0) return "an option line names no option";
    ++grammar.option_count;
  }
  return "";
}

}  // namespace usage_detail

// The grammar of a usage text; its `fault` says why a text is outside what the parser reads.
constexpr UsageGrammar read_usage(std::string_view text) {
  using namespace usage_detail;
  UsageGrammar grammar;
  grammar.text = text;
  std::string_view rest = text;
  std::string_view line;
  while (!rest.empty() && line != "Usage:") line = take_line(rest);
  if (line != "Usage:") {
    grammar.fault = "no \"Usage:\" line";
    return grammar;
  }
  grammar.section = line;
  grammar.fault = read_usage_lines(rest, grammar);
  if (!grammar.fault.empty()) return grammar;
  while (rest.starts_with('\n')) rest.remove_prefix(1);
  if (rest.empty()) return grammar;
  if (take_line(rest) != "Options:") {
    grammar.fault = "text after the usage lines that is no \"Options:\" section";
    return grammar;
  }
  grammar.fault = read_options(rest, grammar);
  if (!grammar.fault.empty()) return grammar;
  while (rest.starts_with('\n')) rest.remove_prefix(1);
  if (!rest.empty()) grammar.fault = "text after the Options section";
  return grammar;
}

// What a command line comes to.
struct CommandLine {
  enum Outcome {
    kMatch,       // `line` and `operands`
    kHelp,        // the help flag was given
    kVersion,     // --version was given
    kUsageError,  // no usage line matches; `message` says why where the parser can, else empty
  };
  Outcome outcome = kUsageError;
  std::size_t line = 0;               // the usage line matched, counted from 0
  std::vector<std::string> operands;  // the words given for its operands, in order
  std::string message;

  bool operator==(const CommandLine&) const = default;
};

// Reads the arguments (the program's name left out) against a grammar without a fault, in linear
// time: help first, then an option error, then --version, then the first usage line matched.
[[nodiscard]] CommandLine parse_command_line(const UsageGrammar& grammar,
                                             std::span<const std::string_view> arguments);

// The whole usage text without its leading and trailing newlines, and one newline: --help's output.
std::string help_text(const UsageGrammar& grammar);

// A usage error as it is shown: the parser's message on a line of its own where it has one, then
// the usage section and one newline.
std::string usage_error_text(const UsageGrammar& grammar, std::string_view message);

}  // namespace varko
