#include "varko/root/report.h"

#include "varko/base/numbers.h"
#include "varko/utils/terminal_safe.h"

namespace varko {

std::string card_line(const CardLine& card) {
  return terminal_safe(card.Name) + " (" + terminal_safe(card.Set) + ") " + fixed(card.Eur, 2) +
         "\n";
}

std::string set_heading(const SetLine& card) {
  return terminal_safe(card.SetName) + "\n";
}

std::string set_card_line(const SetLine& card) {
  return std::to_string(card.VarkoCount) + "x " + std::to_string(card.CollectorNumber) + " " +
         terminal_safe(card.Name) + " " + fixed(card.Eur, 2) + "\n";
}

std::string set_summary_line(std::string_view name, double value, double count) {
  return "* " + terminal_safe(name) + " (" + fixed(value, 2) + " Eur) " + fixed(count, 0) + "\n";
}

std::string progress_line(size_t index, size_t total, const RefreshTarget& card) {
  return "Updating (" + std::to_string(index) + "/" + std::to_string(total) +
         "): " + terminal_safe(card.Name) + " (" + terminal_safe(card.SetName) + ")...\n";
}

std::string added_message(const Card& card) {
  // Appended, not "\"" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal in front.
  std::string message = "\"";
  message.append(terminal_safe(card.Name)).append("\" (").append(fixed(card.Prices.Eur, 2));
  return message.append(" Eur) added to Collection.");
}

std::string count_message(const HeldCount& card) {
  return "Updating Card \"" + terminal_safe(card.Name) + "\" amount to " +
         std::to_string(card.VarkoCount);
}

std::string count_at_limit_message(const HeldCount& card) {
  return "Card \"" + terminal_safe(card.Name) + "\" amount stays at " +
         std::to_string(card.VarkoCount) + ", the most that can be counted";
}

std::string count_unreadable_message(std::string_view id, std::string_view why) {
  return "card: " + terminal_safe(id) + " stays as it is: " + std::string(why);
}

std::string no_set_message(std::string_view set) {
  return "No cards of set \"" + terminal_safe(set) + "\" in Collection.";
}

std::string lookup_path(const RefreshTarget& card) {
  // A collector number that was not a plain integer is stored as 0, and set/0 would name
  // another card or none: such a card is looked up by its id.
  if (card.CollectorNumber == 0) return card.ID.str();
  std::string path = card.Set + "/" + std::to_string(card.CollectorNumber);
  // set/number names the English printing; a printing in another language has its own path.
  if (!card.Lang.empty() && card.Lang != "en") path += "/" + card.Lang;
  return path;
}

}  // namespace varko
