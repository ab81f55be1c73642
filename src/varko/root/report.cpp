#include "varko/root/report.h"

#include "varko/numbers.h"

namespace varko {

std::string card_line(const Card& card) {
  return card.Name + " (" + card.Set + ") " + fixed(card.Prices.Eur, 2) + "\n";
}

std::string set_card_line(const Card& card) {
  return std::to_string(card.VarkoCount) + "x " + std::to_string(card.CollectorNumber) + " " +
         card.Name + " " + fixed(card.Prices.Eur, 2) + "\n";
}

std::string set_summary_line(const std::string& name, double value, double count) {
  return "* " + name + " (" + fixed(value, 2) + " Eur) " + fixed(count, 0) + "\n";
}

std::string progress_line(size_t index, size_t total, const Card& card) {
  return "Updating (" + std::to_string(index) + "/" + std::to_string(total) + "): " + card.Name +
         " (" + card.SetName + ")...\n";
}

std::string lookup_path(const Card& card) {
  // A collector number that was not a plain integer is stored as 0, and set/0 would name
  // another card or none: such a card is looked up by its id.
  if (card.CollectorNumber == 0) return card.ID;
  std::string path = card.Set + "/" + std::to_string(card.CollectorNumber);
  // set/number names the English printing; a printing in another language has its own path.
  if (!card.Lang.empty() && card.Lang != "en") path += "/" + card.Lang;
  return path;
}

}  // namespace varko
