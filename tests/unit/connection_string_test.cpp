#include <gtest/gtest.h>

#include "varko/storage/connection_string.h"

namespace varko {
namespace {

TEST(MaskPassword, HidesThePasswordWhereItStandsWhole) {
  const struct {
    const char* text;
    const char* uri;
    const char* expected;
  } cases[] = {
      // Quoted, or as the password of user information: raw or decoded, whatever the case.
      {"Password \"Secr3t:Pw\" must not have unescaped chars", "mongodb://v:Secr3t:Pw@h/",
       "Password \"****\" must not have unescaped chars"},
      {"'s%40cret' and \"s@cret\"", "mongodb://u:s%40cret@db:27017/?authSource=admin",
       "'****' and \"****\""},
      {"uri 'mongodb://u:S3cret@h/'", "mongodb://u:s3cret@h/", "uri 'mongodb://u:****@h/'"},
      {"resolve 'secr3tpw@h'", "mongodb://v:Secr3tPw@h", "resolve '****@h'"},
      {"Secr3t", "mongodb://v:Secr3t@h/", "****"},
      // An '@' among the options' values does not move the end of the password.
      {"Password \"Secr3t:Pw\" bad", "mongodb://v:Secr3t:Pw@h/?appname=me@home",
       "Password \"****\" bad"},
      // The driver's own words keep their letters, whatever the password.
      {"No suitable servers found: [connection refused calling hello on 'h:1']",
       "mongodb://v:e@h:1/",
       "No suitable servers found: [connection refused calling hello on 'h:1']"},
      {"connection refused", "mongodb://v:refused@h/", "connection refused"},
      {"Authentication failed.", "mongodb://v:Authentication@h/", "Authentication failed."},
      {"port 'h:1'", "mongodb://v:1@h:1/", "port 'h:1'"},
      // Nothing to mask.
      {"no secret here", "mongodb://host/", "no secret here"},
      {"user only", "mongodb://user@host", "user only"},
      {"empty ''", "mongodb://user:@host", "empty ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_password(c.text, c.uri), c.expected) << c.uri;
}

TEST(EscapeOptionAts, EscapesOnlyTheAtsOfOptionValues) {
  const struct {
    const char* uri;
    const char* expected;
  } cases[] = {
      {"mongodb://h/?appname=me@home", "mongodb://h/?appname=me%40home"},
      {"mongodb://h/?tlsCAFile=/home/me@corp/ca.pem&tls=false&appname=a@b@c",
       "mongodb://h/?tlsCAFile=/home/me%40corp/ca.pem&tls=false&appname=a%40b%40c"},
      // User information keeps its '@'; an escape already written stays as it is.
      {"mongodb://u:p@h1,h2/?appname=me@home", "mongodb://u:p@h1,h2/?appname=me%40home"},
      {"mongodb://u:p%40w@h/?appname=me%40home", "mongodb://u:p%40w@h/?appname=me%40home"},
      // No option value: nothing to escape.
      {"mongodb://u:p@h/", "mongodb://u:p@h/"},
      {"mongodb://h/db@x?appname=a", "mongodb://h/db@x?appname=a"},
      {"not a connection string @", "not a connection string @"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_option_ats(c.uri), c.expected) << c.uri;
}

}  // namespace
}  // namespace varko
