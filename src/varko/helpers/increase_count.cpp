#include <variant>

#include "varko/helpers/helpers.h"
#include "varko/root/report.h"
#include "varko/utils/log.h"
#include "varko/utils/terminal_safe.h"

namespace varko {
namespace {

// One callable of the cases of a variant, so that std::visit does not compile without each case.
template <class... Case>
struct Cases : Case... {
  using Case::operator()...;
};
// Written out: clang before 17, Apple's of Xcode 15 among them, deduces no aggregate's arguments.
template <class... Case>
Cases(Case...) -> Cases<Case...>;

Error red_line(std::string message) {
  LogMessage(message, "red");
  return Error{std::move(message)};
}

}  // namespace

MaybeError increase_count_of_card(Collection& coll, const Card& card) {
  Expected<CountRaise> raise = coll.storage_increase_count(card.ID);
  if (!raise) {
    LogMessage(raise.error().message, "red");
    return raise.error();
  }
  return std::visit(
      Cases{
          [](const CountRaised& raised) -> MaybeError {
            LogMessage(count_message(raised.card), "purple");
            return std::nullopt;
          },
          [](const CountAtLimit& held) -> MaybeError {
            return red_line(count_at_limit_message(held.card));
          },
          [&](const CountNotWhole& count) -> MaybeError {
            return red_line(count_unreadable_message(card.ID, count.why));
          },
          [&](const CardGone&) -> MaybeError {
            return red_line("card: " + terminal_safe(card.ID) + " is no longer in the Collection");
          },
      },
      *raise);
}

}  // namespace varko
