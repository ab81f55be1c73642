#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "varko/scryfall/http.h"

namespace varko {
namespace {

TEST(RetryAfter, SecondsOrAnHttpDate) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::pair<std::optional<std::string_view>, long> cases[] = {
      {std::nullopt, 60},
      {"", 60},
      {"  ", 60},
      {"soon", 60},
      {"-5", 60},
      {"1.5", 60},
      {"0", 60},  // no wait at all, as a date that is not ahead
      {"000", 60},
      {"7", 7},
      {" 120 ", 120},
      {"99999999999999999999", std::numeric_limits<long>::max()},
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120},
      {"Sunday, 06-Nov-94 08:49:38 GMT", 1},  // the obsolete forms too
      {"Sun Nov  6 08:49:47 1994", 10},
      // A date that is not ahead is the clock of one side or the other gone wrong; the service
      // goes on limiting a client for tens of seconds after a 429, so it counts as no date.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 60},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 60},
  };
  for (const auto& [header, seconds] : cases) {
    EXPECT_EQ(retry_after_seconds(header, now), seconds) << header.value_or("(absent)");
  }
}

// A wait past the longest sat through is told in its own unit, never as a 19-digit count.
TEST(RetryAfter, WaitTold) {
  const std::pair<long, std::string_view> cases[] = {
      {1, "1 s"},
      {120, "120 s"},
      {121, "3 min"},  // rounded up: never sooner than asked
      {7200, "120 min"},
      {7201, "3 h"},
      {172800, "48 h"},
      {172801, "more than 2 days"},
      {std::numeric_limits<long>::max(), "more than 2 days"},
  };
  for (const auto& [seconds, told] : cases) EXPECT_EQ(wait_text(seconds), told) << seconds;
}

// The card service's address as messages name it: as it was set, without a user name or password.
TEST(ServiceAddress, ShownWithoutUserInformation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.scryfall.com", "https://api.scryfall.com"},
      {"http://127.0.0.1:8080/mirror", "http://127.0.0.1:8080/mirror"},
      {"https://varko:s3cret@api.example:8443/x", "https://api.example:8443/x"},
      {"https://token@api.example", "https://api.example"},
      {"https://a@b:c@api.example/", "https://api.example/"},  // through the last @
      {"user:pw@api.example", "api.example"},                  // no scheme
      {"https://:@api.example", "https://api.example"},
      {"https://api.example/path@x?y@z#w@v", "https://api.example/path@x?y@z#w@v"},
      {"https://api.example?u@v", "https://api.example?u@v"},
      {"https://u:p@", "https://"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(shown_service_address(address), shown) << address;
  }
}

}  // namespace
}  // namespace varko
