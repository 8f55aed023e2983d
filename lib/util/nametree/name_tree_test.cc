/*
 * Tests the name tree through its public functions, with a fresh tree for each test. The fixture
 * requires initialization to succeed and destroys the tree afterwards, which also covers freeing
 * whatever records a test left behind. Values are addresses of local variables or null, as the
 * tree only stores the pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn/name_tree.h"

namespace {

class NameTree : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(name_tree_init(&t), 1); }
  void TearDown() override { EXPECT_EQ(name_tree_destroy(&t), 1); }
  // Walks the tree from the null start to the null end, so the result shows the stored order and
  // not the order of insertion.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (auto *n = name_tree_next_node(&t, nullptr); n; n = name_tree_next_node(&t, n))
      out.push_back(n->name);
    return out;
  }
  name_tree_t t{};
};

TEST_F(NameTree, OrderCountsAndDelete) {
  int one = 1, two = 2;
  EXPECT_EQ(name_tree_isempty(&t), 1);
  ASSERT_NE(name_tree_add(&t, "beta", &two), nullptr);
  ASSERT_NE(name_tree_add(&t, "alpha", &one), nullptr);
  // A prefix sorts before the longer name: at the fourth byte "alp" has its zero padding and
  // "alpha" has 'h'.
  ASSERT_NE(name_tree_add(&t, "alp", nullptr), nullptr);
  EXPECT_EQ(name_tree_add(&t, "beta", &one), nullptr); // duplicate
  // The rejected duplicate must not be counted.
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"alp", "alpha", "beta"}));
  EXPECT_STREQ(name_tree_first_key(&t), "alp");
  // Still the first value, so the failed add did not overwrite it.
  EXPECT_EQ(name_tree_lookup(&t, "beta"), &two);
  EXPECT_EQ(name_tree_delete(&t, "beta"), &two);
  EXPECT_EQ(name_tree_delete(&t, "beta"), nullptr);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(name_tree_isempty(&t), 0);
}

TEST_F(NameTree, NullValueAndAbsentNameBothAnswerNullButNodeTells) {
  ASSERT_NE(name_tree_add(&t, "empty", nullptr), nullptr);
  EXPECT_EQ(name_tree_lookup(&t, "empty"), nullptr);
  EXPECT_EQ(name_tree_lookup(&t, "absent"), nullptr);
  EXPECT_NE(name_tree_node_lookup(&t, "empty"), nullptr);
  EXPECT_EQ(name_tree_node_lookup(&t, "absent"), nullptr);
  EXPECT_EQ(name_tree_lookup(nullptr, "empty"), nullptr);
  EXPECT_EQ(name_tree_add(&t, nullptr, nullptr), nullptr);
}

TEST_F(NameTree, NamesAreCutAt255Characters) {
  // 300 and 258 characters long, these differ only past the 255 that are kept.
  std::string a(300, 'x'), b(255, 'x');
  b += "yyy";
  ASSERT_NE(name_tree_add(&t, a.c_str(), nullptr), nullptr);
  EXPECT_EQ(name_tree_add(&t, b.c_str(), nullptr), nullptr); // same first 255 characters
  EXPECT_EQ(strlen(name_tree_first_key(&t)), 255u);
  // A name of exactly 255 characters fits uncut and finds the record stored from the longer one.
  EXPECT_NE(name_tree_node_lookup(&t, std::string(255, 'x').c_str()), nullptr);
}

TEST_F(NameTree, NextHighestWithAndWithoutEqual) {
  for (const char *n : {"a", "c", "e"})
    name_tree_add(&t, n, nullptr);
  // This call takes a full buffer, not a plain string, so all 256 bytes start as zero. The later
  // strcpy calls replace one letter with another and leave the padding intact.
  char key[NAME_TREE_KEY_SIZE] = {};
  strcpy(key, "c");
  EXPECT_STREQ(name_tree_next_highest_node(&t, key, 1)->name, "c");
  EXPECT_STREQ(name_tree_next_highest_node(&t, key, 0)->name, "e");
  strcpy(key, "e");
  // Nothing follows the last name once equality is excluded.
  EXPECT_EQ(name_tree_next_highest_node(&t, key, 0), nullptr);
  strcpy(key, "b");
  // "b" is not stored, so the search moves on to "c" although equality is excluded.
  EXPECT_STREQ(name_tree_next_highest_node(&t, key, 0)->name, "c");
}

TEST_F(NameTree, ClearKeepsTreeUsable) {
  for (const char *n : {"x", "y"})
    name_tree_add(&t, n, nullptr);
  EXPECT_EQ(name_tree_clear(&t), 1);
  EXPECT_EQ(name_tree_isempty(&t), 1);
  EXPECT_EQ(name_tree_first_key(&t), nullptr);
  // "x" was there before the clear, so a leftover record would make this add fail as a duplicate.
  EXPECT_NE(name_tree_add(&t, "x", nullptr), nullptr);
}

} // namespace
