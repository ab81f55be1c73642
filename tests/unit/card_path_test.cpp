#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "varko/scryfall/scryfall.h"

namespace varko {
namespace {

TEST(CardRequestPath, EncodesEachSegment) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"abc/42", "/cards/abc/42/"},
      {"neo/123", "/cards/neo/123/"},
      {"0000579f-7b35-4ed3-b44c-db2a538066fe", "/cards/0000579f-7b35-4ed3-b44c-db2a538066fe/"},
      {"sld/1a~_.x", "/cards/sld/1a~_.x/"},
      {"abc/4?x=1", "/cards/abc/4%3Fx%3D1/"},
      {"abc/4#frag", "/cards/abc/4%23frag/"},
      {"a b/%2e%2e", "/cards/a%20b/%252e%252e/"},
      {"abc/\r\nHost: evil", "/cards/abc/%0D%0AHost%3A%20evil/"},
      {"ünï/1", "/cards/%C3%BCn%C3%AF/1/"},
      {"...", "/cards/.../"},
      {"", std::nullopt},
      {"/abc/42", std::nullopt},
      {"abc//42", std::nullopt},
      {"abc/42/", std::nullopt},
      {"abc/..", std::nullopt},
      {"../../sets/abc", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(card_request_path(path), expected) << path;
}

}  // namespace
}  // namespace varko
