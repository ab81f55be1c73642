// The program entry: the usage text is the command line's grammar; one command per run.

#include <docopt/docopt.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "varko/root/commands.h"
#include "varko/utils/log.h"
#include "varko/utils/module.h"

namespace {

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

[[noreturn]] void exit_with(std::FILE* stream, const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::exit(status);
}

// The parse result; help, version and usage errors end the process here.
std::map<std::string, docopt::value> parse(const std::vector<std::string>& argv) {
  try {
    return docopt::docopt_parse(std::string(kUsage), argv, /*help=*/true, /*version=*/true);
  } catch (const docopt::DocoptExitHelp&) {
    exit_with(stdout, std::string(trimmed(kUsage)) + "\n", 0);
  } catch (const docopt::DocoptExitVersion&) {
    exit_with(stdout, std::string(varko::kVersion) + "\n", 0);
  } catch (const docopt::DocoptArgumentError& error) {
    // A plain mismatch shows only the usage lines; an option error names itself first.
    std::string_view message = error.what();
    bool mismatch = message == "Arguments did not match expected patterns" ||
                    message.starts_with("Unexpected argument");
    std::string text = mismatch ? "" : std::string(message) + "\n";
    exit_with(stderr, text + std::string(usage_section()) + "\n", 1);
  } catch (const std::exception& error) {
    exit_with(stderr, std::string(error.what()) + "\n", 1);
  }
}

bool is_set(const std::map<std::string, docopt::value>& args, const std::string& key) {
  auto found = args.find(key);
  return found != args.end() && found->second.isBool() && found->second.asBool();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto args = parse(arguments);

  using varko::module_function;
  if (is_set(args, "add")) {
    const std::vector<std::string>& cards = args.at("<card>").asStringList();
    std::vector<const char*> texts;
    for (const std::string& card : cards) texts.push_back(card.c_str());
    module_function<decltype(varko_add)>(VARKO_LOOKUPS_MODULE, "varko_add")(texts.data(),
                                                                            texts.size());
  } else if (is_set(args, "cards")) {
    module_function<decltype(varko_cards)>(VARKO_REPORTS_MODULE, "varko_cards")();
  } else if (is_set(args, "sets")) {
    module_function<decltype(varko_sets)>(VARKO_REPORTS_MODULE, "varko_sets")();
  } else if (is_set(args, "set")) {
    const std::string& set = args.at("<set>").asString();
    module_function<decltype(varko_set)>(VARKO_REPORTS_MODULE, "varko_set")(set.c_str());
  } else if (is_set(args, "update")) {
    module_function<decltype(varko_update)>(VARKO_LOOKUPS_MODULE, "varko_update")();
  }
  std::fflush(stdout);
  return 0;
}
