#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varko/base/text.h"

namespace varko {
namespace {

// Sizes on both sides of the 15 bytes held in place.
const std::string kSamples[] = {"",
                                "a",
                                std::string(15, 'b'),
                                std::string(16, 'c'),
                                "Guardián de los faroles de papel",
                                std::string(5000, 'd')};

TEST(Text, HoldsWhatItIsGiven) {
  static_assert(sizeof(Text) == 16);
  for (const std::string& sample : kSamples) {
    Text text(sample);
    EXPECT_EQ(text.view(), sample);
    EXPECT_EQ(text.size(), sample.size());
    EXPECT_EQ(text.empty(), sample.empty());
    Text copy = text;
    Text moved = std::move(text);
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(moved, std::string_view(sample));
    EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): moved from is empty
    for (const std::string& other : kSamples) {
      Text target(other);
      target = copy;
      EXPECT_EQ(target.view(), sample);
      target = Text(other);
      EXPECT_EQ(target.view(), other);
    }
  }
}

TEST(Text, TakesAPartOfItself) {
  for (const std::string& sample : kSamples) {
    for (size_t from : {size_t{0}, sample.size() / 3}) {
      for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, sample.size()}) {
        std::string_view part = std::string_view(sample).substr(from, length);
        Text text(sample);
        text.assign(text.view().substr(from, length));
        EXPECT_EQ(text.view(), part) << sample.size() << " " << from << " " << length;
      }
    }
  }
}

TEST(Text, TextsOnTheHeapKeepApart) {
  // Sizes from 16 bytes to past 1 KiB; every other text goes and comes back with other bytes,
  // and none overwrites another.
  auto content = [](size_t i, char round) {
    return std::string(16 + i * 7 % 1100, char('a' + (i + round) % 26));
  };
  std::vector<Text> texts;
  for (size_t i = 0; i < 2000; ++i) texts.emplace_back(content(i, 0));
  for (size_t i = 0; i < texts.size(); i += 2) texts[i] = Text();
  for (size_t i = 0; i < texts.size(); i += 2) texts[i] = Text(content(i, 1));
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(texts[i].view(), content(i, i % 2 == 0 ? 1 : 0)) << i;
  }
}

TEST(Text, JoinsWithText) {
  Text set("neo"), name(std::string(20, 'n'));
  EXPECT_EQ(set + "/" + std::to_string(7), "neo/7");
  EXPECT_EQ("(" + set + ")", "(neo)");
  EXPECT_EQ(set + name, "neo" + std::string(20, 'n'));
  EXPECT_TRUE(set == "neo" && set != "ne" && set != name);
}

// A static text whose bytes are on the heap at the program's exit.
Text lasting;

TEST(Text, AStaticTextOnTheHeapIsDestroyedSafelyAtExit) {
  EXPECT_EXIT(
      {
        lasting = std::string(40, 'l');
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Text, TextsMoveBetweenThreads) {
  Text mine(std::string(40, 'm'));
  std::thread([&mine] {
    Text theirs(std::string(40, 't'));
    mine = std::move(theirs);
  }).join();
  EXPECT_EQ(mine.view(), std::string(40, 't'));
}

}  // namespace
}  // namespace varko
