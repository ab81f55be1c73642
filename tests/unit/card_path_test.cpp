/*
 * Checks how a card path given by the user becomes the path of a request, or nothing when it is
 * refused. The first table takes the input as literal text; the second has its percent escapes
 * decoded first, so the same input can end differently: "abc/%2F42" is sent as "%252F42" in one
 * and refused in the other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "varko/scryfall/card_path.h"

namespace varko {
namespace {

// Slashes split the input, and each segment keeps letters, digits and "-", ".", "_", "~"; other
// bytes become "%" and two uppercase hex digits, so "ü" gives "%C3%BC". A segment that is empty,
// "." or ".." refuses the whole path, which is why a leading, doubled or trailing slash fails
// while "..." passes.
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
      {"abc/.../42", "/cards/abc/.../42/"},
      {"~", "/cards/~/"},
      {" ", "/cards/%20/"},
      // Encoded dots and slashes stay text: nothing is decoded twice.
      {"%2e%2e/%2e%2e/etc", "/cards/%252e%252e/%252e%252e/etc/"},
      {"abc/.%2e", "/cards/abc/.%252e/"},
      {"abc/%2F42", "/cards/abc/%252F42/"},
      {"abc/%00", "/cards/abc/%2500/"},
      {"abc\\..\\..\\42", "/cards/abc%5C..%5C..%5C42/"},
      // Nothing reads as an authority, a parameter, a query or a fragment.
      {"@127.0.0.1:9", "/cards/%40127.0.0.1%3A9/"},
      {"http:/evil.example", "/cards/http%3A/evil.example/"},
      {"abc;v=1/42", "/cards/abc%3Bv%3D1/42/"},
      {"{\"$ne\": null}", "/cards/%7B%22%24ne%22%3A%20null%7D/"},
      {"abc/[42]", "/cards/abc/%5B42%5D/"},
      {"?", "/cards/%3F/"},
      {"#", "/cards/%23/"},
      {"%", "/cards/%25/"},
      {"&x=1", "/cards/%26x%3D1/"},
      {"abc/1+1", "/cards/abc/1%2B1/"},
      {"abc/4\t2", "/cards/abc/4%092/"},
      // Look-alikes of digits, dots and order are other characters, encoded as such.
      {"abc/\uFF14\uFF12", "/cards/abc/%EF%BC%94%EF%BC%92/"},
      {"abc/\u202E24", "/cards/abc/%E2%80%AE24/"},
      {"\u2025/42", "/cards/%E2%80%A5/42/"},
      {"", std::nullopt},
      {"/abc/42", std::nullopt},
      {"abc//42", std::nullopt},
      {"abc/42/", std::nullopt},
      {"abc/..", std::nullopt},
      {"../../sets/abc", std::nullopt},
      {".", std::nullopt},
      {"./abc", std::nullopt},
      {"abc/./42/", std::nullopt},
      {"abc/42/..", std::nullopt},
      {"abc/../../42", std::nullopt},
      {"//evil.example/cards/x", std::nullopt},
      {"http://evil.example/x", std::nullopt},
      {"\\/..", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(card_request_path(path), expected) << path;
}

// Decoding comes before the segment checks, then the result is encoded again: "%61bc/%34%32"
// becomes "abc/42", and "%2E%2E" is refused as "..". In "%%41" the first "%" starts no escape and
// stays text, giving "%25A". An escaped slash or zero byte refuses the path, but a line break or a
// byte that is not UTF-8 is sent encoded.
TEST(CardRequestPath, DecodesAGivenPathsEscapesOnce) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"arn/2%E2%80%A0", "/cards/arn/2%E2%80%A0/"},
      {"arn/2%e2%80%a0", "/cards/arn/2%E2%80%A0/"},
      {"arn/2†", "/cards/arn/2%E2%80%A0/"},
      {"%61bc/%34%32", "/cards/abc/42/"},
      {"abc/4%252", "/cards/abc/4%252/"},  // decoded once: "%25" is a "%", sent as such
      {"abc/4%2", "/cards/abc/4%252/"},    // no escape: text
      {"abc/4%zz", "/cards/abc/4%25zz/"},
      {"abc/%", "/cards/abc/%25/"},
      {"abc/%%41", "/cards/abc/%25A/"},
      {"abc/.%2e%2e", "/cards/abc/.../"},
      {"abc/%3F%23", "/cards/abc/%3F%23/"},
      {"abc/%0D%0AHost:%20x", "/cards/abc/%0D%0AHost%3A%20x/"},
      {"abc/%FF", "/cards/abc/%FF/"},
      // Escapes that would make the service read another path than the one given.
      {"abc/%2F42", std::nullopt},
      {"abc%2f42", std::nullopt},
      {"%2E%2E/sets", std::nullopt},
      {"abc/%2e", std::nullopt},
      {"abc/.%2E", std::nullopt},
      {"abc/%2E%2e", std::nullopt},
      {"abc/4%002", std::nullopt},
      {"abc/%00", std::nullopt},
      {"abc/%5C..", "/cards/abc/%5C../"},
      {"", std::nullopt},
      {"abc//42", std::nullopt},
      {"abc/..", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(card_request_path(path, Escapes::Decoded), expected) << path;
  }
}

}  // namespace
}  // namespace varko
