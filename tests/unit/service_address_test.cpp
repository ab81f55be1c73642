#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "varko/scryfall/http.h"

namespace varko {
namespace {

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
