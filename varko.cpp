// The program entry: the usage text is the command line's grammar; one command per run.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/usage.h"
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

constexpr varko::UsageGrammar kGrammar = varko::read_usage(kUsage);
static_assert(kGrammar.fault.empty(),
              "the usage text is outside the grammar that the parser reads");

// Whether the usage lines are the table's rows, one for one and in order: the command's word, then
// its operand where it has one.
consteval bool table_is_usage() {
  if (kGrammar.line_count != kCommands.size()) return false;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const varko::UsageLine& line = kGrammar.lines[i];
    const Command& command = kCommands[i];
    std::string_view operand = command.operand;
    bool repeats = operand.ends_with("...");
    if (repeats) operand.remove_suffix(3);
    if (line.size != (operand.empty() ? 1 : 2)) return false;
    if (line.elements[0].kind != varko::UsageElement::kWord ||
        line.elements[0].name != command.name) {
      return false;
    }
    if (!operand.empty() && (line.elements[1].name != operand ||
                             line.elements[1].kind != (repeats ? varko::UsageElement::kOperands
                                                               : varko::UsageElement::kOperand))) {
      return false;
    }
  }
  return true;
}
static_assert(table_is_usage(), "the table of commands and the usage lines differ");

}  // namespace

int main(int argc, char** argv) {
  varko::remove_driver_counters_on_signals();
  // The program's name left out (a process may be started with none).
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  varko::CommandLine line = varko::parse_command_line(kGrammar, arguments);
  switch (line.outcome) {
    case varko::CommandLine::kHelp:
      varko::print_report(varko::help_text(kGrammar));  // a failed write is fatal there
      varko::quit("", 0);
    case varko::CommandLine::kVersion:
      varko::print_report(std::string(varko::kVersion) + "\n");
      varko::quit("", 0);
    case varko::CommandLine::kUsageError:
      varko::quit(varko::usage_error_text(kGrammar, line.message), 1);
    case varko::CommandLine::kMatch:
      break;
  }
  // A launcher asks whether the line names a command (scripts/varko, for its local store).
  if (const char* only = std::getenv("VARKO_PARSE_ONLY"); only != nullptr && *only != '\0') {
    return 4;
  }
  // The table's rows are the usage lines, one for one and in order.
  kCommands[line.line].run(line.operands);
  std::fflush(stdout);
  // Completed, but something asked for was not done (the red lines say what).
  return varko::red_line_written() ? 3 : 0;
}
