/*
 * Runs the tree through its C interface with two record layouts: zero-padded eight-byte keys
 * inside the record, and pointers to strings of different lengths. The tests own their records and
 * compare node addresses, so a search must give back the very record that was added. The first
 * test goes from adding to deletion, the second covers order and search when one key is a prefix
 * of another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn/patricia.h"

namespace {

struct Fixed {
  patnode node;
  char key[8];
};

struct Ptr {
  patnode node;
  const char *key;
};

std::string key_of(patnode *n) {
  // c_str() cuts the eight bytes at the first NUL, dropping the padding.
  return std::string(reinterpret_cast<Fixed *>(n)->key, 8).c_str();
}

TEST(Patricia, FixedKeysOrderLookupGetnextDelete) {
  patroot *root = patricia_root_init(nullptr, false, 8, 0);
  ASSERT_NE(root, nullptr);
  const char *names[] = {"m", "b", "zz", "a", "ba"};
  // The tree keeps addresses into this vector, so it must not grow once nodes are added.
  std::vector<Fixed> recs(5);
  for (size_t i = 0; i < recs.size(); i++) {
    // All eight bytes take part in the comparison, so the rest must be zero.
    memset(recs[i].key, 0, 8);
    strcpy(recs[i].key, names[i]);
    patricia_node_init_length(&recs[i].node, 0);
    ASSERT_TRUE(patricia_add(root, &recs[i].node));
  }
  Fixed dup{};
  strcpy(dup.key, "b");
  patricia_node_init_length(&dup.node, 0);
  EXPECT_FALSE(patricia_add(root, &dup.node));

  std::vector<std::string> order;
  for (patnode *n = patricia_find_next(root, nullptr); n; n = patricia_find_next(root, n))
    order.push_back(key_of(n));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "ba", "m", "zz"}));

  char k[8] = {};
  strcpy(k, "b");
  EXPECT_EQ(patricia_lookup(root, k), &recs[1].node);
  EXPECT_EQ(patricia_getnext(root, 8, k, true), &recs[1].node);
  EXPECT_EQ(patricia_getnext(root, 8, k, false), &recs[4].node);
  strcpy(k, "c");
  EXPECT_EQ(patricia_lookup(root, k), nullptr);
  // "c" falls between "ba" and "m", so the next node is "m".
  EXPECT_EQ(patricia_getnext(root, 8, k, true), &recs[0].node);
  strcpy(k, "zzz");
  EXPECT_EQ(patricia_getnext(root, 8, k, true), nullptr);
  EXPECT_EQ(patricia_find_prev(root, nullptr), &recs[2].node);

  EXPECT_TRUE(patricia_delete(root, &recs[1].node));
  EXPECT_FALSE(patricia_delete(root, &recs[1].node));
  strcpy(k, "b");
  EXPECT_EQ(patricia_lookup(root, k), nullptr);
  EXPECT_EQ(patricia_getnext(root, 8, k, true), &recs[4].node);
  for (auto &r : recs)
    patricia_delete(root, &r.node);
  EXPECT_TRUE(patricia_isempty(root));
  patricia_root_delete(root);
}

TEST(Patricia, PointerKeysOfDifferentLengthsShorterFirst) {
  patroot root;
  ASSERT_EQ(patricia_root_init(&root, true, 0, 0), &root);
  Ptr a{{}, "ab"}, b{{}, "abc"}, c{{}, "b"};
  for (Ptr *p : {&c, &b, &a}) {
    patricia_node_init_length(&p->node, (uint16_t)strlen(p->key));
    ASSERT_TRUE(patricia_add(&root, &p->node));
  }
  EXPECT_EQ(patricia_find_next(&root, nullptr), &a.node);
  EXPECT_EQ(patricia_find_next(&root, &a.node), &b.node);
  EXPECT_EQ(patricia_find_next(&root, &b.node), &c.node);
  EXPECT_EQ(patricia_get(&root, 3, "abc"), &b.node);
  // Only two bytes of "abc" are read, which makes the key "ab".
  EXPECT_EQ(patricia_get(&root, 2, "abc"), &a.node);
  EXPECT_EQ(patricia_getnext(&root, 2, "ab", false), &b.node);
  patricia_root_delete(&root);
}

} // namespace
