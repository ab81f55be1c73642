// The program entry: the usage text is the command line's grammar; one command per run.

#include <docopt/docopt.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varko/root/root.h"
#include "varko/storage/driver.h"
#include "varko/utils/fatal.h"
#include "varko/utils/log.h"
#include "varko/version.h"

namespace {

// The command line's grammar, as the parser reads it and --help shows it.
constexpr std::string_view kUsage =
    "Varko\n"
    "\n"
    "Usage:\n"
    "  varko add <card>...\n"
    "  varko cards\n"
    "  varko set <set>\n"
    "  varko sets\n"
    "  varko update\n"
    "\n"
    "Options:\n"
    "  -h --help     Show this screen.\n"
    "  --version     Show version.\n";

// A command of the usage text: the word that names it, the operand of its usage line ("<card>..."
// for one or more, "<set>" for one, empty for none), and its routine, given the operands in order.
struct Command {
  std::string_view name;
  std::string_view operand;
  void (*run)(const std::vector<std::string>& operands);
};

// Every command, in the order of the usage lines.
constexpr std::array<Command, 5> kCommands{{
    {"add", "<card>...", [](const std::vector<std::string>& cards) { varko::Add(cards); }},
    {"cards", "", [](const std::vector<std::string>&) { varko::Cards(); }},
    {"set", "<set>", [](const std::vector<std::string>& set) { varko::ShowSet(set.at(0)); }},
    {"sets", "", [](const std::vector<std::string>&) { varko::Sets(); }},
    {"update", "", [](const std::vector<std::string>&) { varko::Update(); }},
}};

// Whether the usage lines are the table's rows, one for one and in order: "  varko NAME", then
// " OPERAND" where there is one.
consteval bool table_is_usage() {
  std::string_view text = kUsage;
  text.remove_prefix(text.find("Usage:\n") + 7);
  auto take = [&text](std::string_view part) {
    bool there = text.starts_with(part);
    if (there) text.remove_prefix(part.size());
    return there;
  };
  for (const Command& command : kCommands) {
    if (!take("  varko ") || !take(command.name)) return false;
    if (!command.operand.empty() && !(take(" ") && take(command.operand))) return false;
    if (!take("\n")) return false;
  }
  return take("\n");  // and no usage line is left without its row
}
static_assert(table_is_usage(), "the table of commands and the usage lines differ");

// The usage lines alone, as shown after a command line that matches none of them.
std::string_view usage_section() {
  size_t start = kUsage.find("Usage:");
  size_t end = kUsage.find("\n\nOptions:");
  return kUsage.substr(start, end - start);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// The parse result; help, version and usage errors end the process here.
std::map<std::string, docopt::value> parse(const std::vector<std::string>& argv) {
  try {
    return docopt::docopt_parse(std::string(kUsage), argv, /*help=*/true, /*version=*/true);
  } catch (const docopt::DocoptExitHelp&) {
    varko::print_report(std::string(trimmed(kUsage)) + "\n");  // a failed write is fatal there
    varko::quit("", 0);
  } catch (const docopt::DocoptExitVersion&) {
    varko::print_report(std::string(varko::kVersion) + "\n");
    varko::quit("", 0);
  } catch (const docopt::DocoptArgumentError& error) {
    // A plain mismatch shows only the usage lines; an option error names itself first.
    std::string_view message = error.what();
    bool mismatch = message == "Arguments did not match expected patterns" ||
                    message.starts_with("Unexpected argument");
    std::string text = mismatch ? "" : std::string(message) + "\n";
    varko::quit(text + std::string(usage_section()) + "\n", 1);
  } catch (const std::exception& error) {
    varko::quit(std::string(error.what()) + "\n", 1);
  }
}

bool is_set(const std::map<std::string, docopt::value>& args, const std::string& key) {
  auto found = args.find(key);
  return found != args.end() && found->second.isBool() && found->second.asBool();
}

// The operands of a command's usage line: a list for "<x>...", one for "<x>", none for none.
std::vector<std::string> operands(const std::map<std::string, docopt::value>& args,
                                  std::string_view operand) {
  if (operand.empty()) return {};
  if (operand.ends_with("...")) {
    return args.at(std::string(operand.substr(0, operand.size() - 3))).asStringList();
  }
  return {args.at(std::string(operand)).asString()};
}

}  // namespace

int main(int argc, char** argv) {
  varko::remove_driver_counters_on_signals();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto args = parse(arguments);

  for (const Command& command : kCommands) {
    if (is_set(args, std::string(command.name))) {
      command.run(operands(args, command.operand));
      std::fflush(stdout);
      // Completed, but something asked for was not done (the red lines say what).
      return varko::red_line_written() ? 3 : 0;
    }
  }
  // The parser accepted a command line that no command claims: the table and the usage text
  // disagree.
  varko::fatal("internal error: the command line names no known command");
}
