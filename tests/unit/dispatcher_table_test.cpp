#include <set>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "test_util.hpp"

namespace brivok {
namespace {

TEST(CommandTable, HasEightyThreeUniqueNamesFiftySync) {
  const auto& t = command_table();
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : t) {
    names.insert(c.name);
    if (c.mode == Mode::Sync) ++sync;
  }
  EXPECT_EQ(t.size(), 83u);
  EXPECT_EQ(names.size(), 83u);
  EXPECT_EQ(sync, 50);
}

TEST(CommandTable, NamesMatchExactlyByteForByte) {
  test::TempRoot root;
  for (const char* name : {"Is_first_run", "is_first_run ", "is_first", "", "IS_FIRST_RUN"}) {
    auto r = test::invoke(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, json(command_not_found_text(name))) << name;
  }
}

}  // namespace
}  // namespace brivok
