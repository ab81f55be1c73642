#include <gtest/gtest.h>

#include <utility>

#include "bson_allocations.h"
#include "varko/base/document.h"

namespace varko {
namespace {

Document with_name(const char* name) {
  return Document(BCON_NEW("name", BCON_UTF8(name)));
}

TEST(Document, MoveLeavesSourceEmpty) {
  Document a = with_name("a");
  Document b(std::move(a));
  EXPECT_EQ(a.get(),
            nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(b.json(), R"({ "name" : "a" })");
}

TEST(Document, AssignmentReleasesTheOldDocument) {
  BsonAllocations counted;
  {
    Document a = with_name("a");
    const size_t one = counted.live();
    ASSERT_GT(one, 0u);
    Document b = with_name("b");
    b = std::move(a);
    EXPECT_EQ(counted.live(), one);
    EXPECT_EQ(b.json(), R"({ "name" : "a" })");
    Document& same = b;
    b = std::move(same);  // self-assignment keeps the document
    EXPECT_EQ(b.json(), R"({ "name" : "a" })");
    Document c = with_name("c");
    c = b;
    EXPECT_EQ(counted.live(), 2 * one);
    EXPECT_EQ(c.json(), R"({ "name" : "a" })");
  }
  EXPECT_EQ(counted.live(), 0u);
}

TEST(Document, CopyIsDeep) {
  Document a = with_name("a");
  Document b = a;
  bson_append_utf8(b.get(), "more", -1, "x", -1);
  EXPECT_EQ(a.json(), R"({ "name" : "a" })");
  EXPECT_FALSE(a == b);
  a = b;
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.get(), b.get());
}

}  // namespace
}  // namespace varko
