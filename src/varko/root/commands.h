#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "varko/root/root.h"

namespace varko {

// The command line's grammar, as the parser reads it and --help shows it.
inline constexpr std::string_view kUsage =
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

// Every command, in the order of the usage lines (a unit test holds the two together).
inline constexpr std::array<Command, 5> kCommands{{
    {"add", "<card>...", [](const std::vector<std::string>& cards) { Add(cards); }},
    {"cards", "", [](const std::vector<std::string>&) { Cards(); }},
    {"set", "<set>", [](const std::vector<std::string>& set) { ShowSet(set.at(0)); }},
    {"sets", "", [](const std::vector<std::string>&) { Sets(); }},
    {"update", "", [](const std::vector<std::string>&) { Update(); }},
}};

}  // namespace varko
