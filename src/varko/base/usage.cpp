#include "varko/base/usage.h"

#include <algorithm>
#include <utility>

namespace varko {
namespace {

std::span<const UsageOption> options_of(const UsageGrammar& grammar) {
  return std::span(grammar.options).first(grammar.option_count);
}

std::span<const std::string_view> names_of(const UsageOption& option) {
  return std::span(option.names).first(option.size);
}

bool has_name(const UsageOption& option, std::string_view name) {
  auto names = names_of(option);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The flags that act; any other option given never completes a match.
bool is_help(const UsageOption& option) {
  return has_name(option, "-h") || has_name(option, "--help");
}
bool is_version(const UsageOption& option) {
  return has_name(option, "--version");
}

// What the options on a command line asked for, the first error among them, and the words.
struct Reading {
  bool help = false;
  bool version = false;
  bool unknown = false;
  std::string error;
  std::vector<std::string_view> words;

  void take(const UsageOption* option) {
    if (option == nullptr || (!is_help(*option) && !is_version(*option))) {
      unknown = true;
    } else {
      (is_help(*option) ? help : version) = true;
    }
  }
  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }
};

// "--name" or "--name=value": an option's name, or a prefix of one option's long name alone.
void read_long(const UsageGrammar& grammar, std::string_view argument, Reading& reading) {
  std::size_t equals = argument.find('=');
  std::string_view given = argument.substr(0, equals);
  // The options that the name may mean, each with its name that it matches.
  std::vector<std::pair<const UsageOption*, std::string_view>> meant;
  for (const UsageOption& option : options_of(grammar)) {
    if (has_name(option, given)) {
      meant = {{&option, given}};
      break;
    }
    for (std::string_view name : names_of(option)) {
      if (name.starts_with("--") && name.starts_with(given)) {
        meant.emplace_back(&option, name);
        break;
      }
    }
  }
  if (meant.size() > 1) {
    std::string names;
    for (const auto& [option, name] : meant)
      names += (names.empty() ? "" : ", ") + std::string(name);
    reading.fail("'" + std::string(given) + "' is not a unique prefix: " + names);
    return;
  }
  if (meant.size() == 1 && equals != std::string_view::npos) {
    // Not taken as given: --help=yes is no help.
    reading.fail(std::string(meant[0].second) + " must not have an argument");
    return;
  }
  reading.take(meant.empty() ? nullptr : meant[0].first);
}

// "-abc": the flags -a, -b and -c.
void read_short(const UsageGrammar& grammar, std::string_view argument, Reading& reading) {
  for (char letter : argument.substr(1)) {
    const char name[] = {'-', letter};
    auto options = options_of(grammar);
    auto found = std::find_if(options.begin(), options.end(), [&](const UsageOption& option) {
      return has_name(option, {name, 2});
    });
    reading.take(found == options.end() ? nullptr : &*found);
  }
}

// Whether the words match a usage line: each element takes one word, but for the repeated
// operand, which takes what the others leave, at least one.
bool matches(const UsageLine& line, std::span<const std::string_view> words) {
  auto elements = std::span(line.elements).first(line.size);
  bool repeats = std::any_of(elements.begin(), elements.end(), [](const UsageElement& element) {
    return element.kind == UsageElement::kOperands;
  });
  if (repeats ? words.size() < elements.size() : words.size() != elements.size()) return false;
  std::size_t extra = words.size() - elements.size();
  std::size_t at = 0;
  for (const UsageElement& element : elements) {
    if (element.kind == UsageElement::kWord && words[at] != element.name) return false;
    at += element.kind == UsageElement::kOperands ? extra + 1 : 1;
  }
  return true;
}

}  // namespace

CommandLine parse_command_line(const UsageGrammar& grammar,
                               std::span<const std::string_view> arguments) {
  Reading reading;
  reading.words.reserve(arguments.size());
  bool options_ended = false;
  for (std::string_view argument : arguments) {
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      reading.words.push_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument.starts_with("--")) {
      read_long(grammar, argument, reading);
    } else {
      read_short(grammar, argument, reading);
    }
  }

  CommandLine result;
  if (reading.help) {
    result.outcome = CommandLine::kHelp;
  } else if (!reading.error.empty()) {
    result.message = std::move(reading.error);
  } else if (reading.version) {
    result.outcome = CommandLine::kVersion;
  } else if (!reading.unknown) {
    for (std::size_t i = 0; i < grammar.line_count; ++i) {
      const UsageLine& line = grammar.lines[i];
      if (!matches(line, reading.words)) continue;
      result.outcome = CommandLine::kMatch;
      result.line = i;
      // The words but those of the line's literal words, which match them one for one.
      result.operands.reserve(reading.words.size());
      std::size_t word = 0;
      for (const UsageElement& element : std::span(line.elements).first(line.size)) {
        std::size_t count =
            element.kind == UsageElement::kOperands ? reading.words.size() - line.size + 1 : 1;
        if (element.kind != UsageElement::kWord) {
          for (std::size_t k = 0; k < count; ++k)
            result.operands.emplace_back(reading.words[word + k]);
        }
        word += count;
      }
      break;
    }
  }
  return result;
}

std::string help_text(const UsageGrammar& grammar) {
  std::string_view text = grammar.text;
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text) + "\n";
}

std::string usage_error_text(const UsageGrammar& grammar, std::string_view message) {
  std::string text(message);
  if (!text.empty()) text += '\n';
  return text + std::string(grammar.section) + "\n";
}

}  // namespace varko
