#include <gtest/gtest.h>

#include <utility>

#include "varko/handle.h"

namespace varko {
namespace {

int slots[3];
int freed[3];

void free_slot(int* slot) {
  ++freed[slot - slots];
}

using SlotHandle = Handle<int, free_slot>;

TEST(Handle, EachHandleIsFreedOnceWhateverTheMoves) {
  for (int& n : freed) n = 0;
  {
    SlotHandle a(&slots[0]);
    SlotHandle b(&slots[1]);
    a = std::move(b);  // frees slot 0, takes slot 1
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(freed[0], 1);
    SlotHandle c(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(c.get(), &slots[1]);
    c.reset(&slots[2]);  // frees slot 1
    EXPECT_EQ(freed[1], 1);
    SlotHandle empty;
    c = std::move(empty);  // frees slot 2; an empty handle frees nothing
  }
  EXPECT_EQ(freed[0], 1);
  EXPECT_EQ(freed[1], 1);
  EXPECT_EQ(freed[2], 1);
}

}  // namespace
}  // namespace varko
