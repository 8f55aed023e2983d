// Index tables: insertion limits, replacement, removal and the end mark,
// iteration order, both allocation strategies, storage given back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <quarn/itable.h>

namespace {

// Exercises the index tables through their public calls and also looks at the end mark, chunk
// counts and chunk pointers directly. Small integers turned into pointers serve as values, as the
// tables do not follow what they store. Where storage matters, a table is created on a Heap, whose
// callbacks record the live blocks and can be made to fail; the number of live blocks then shows
// what a removal or a failed insertion gave back. Index values are chosen on both sides of array,
// chunk and sub-table borders.
void *V(uintptr_t n) {
  return reinterpret_cast<void *>(n);
}

// Callbacks that count live blocks and can be told to fail.
struct Heap {
  std::set<void *> live;
  long fail_after = -1; // allocations left before failing; -1 never
  size_t allocs = 0;
  static void *alloc(void *ctx, uint32_t size) {
    auto *h = static_cast<Heap *>(ctx);
    // The test for 0 precedes the countdown: with fail_after = 1 one allocation succeeds and those
    // after it fail until the field is set again.
    if (h->fail_after == 0) return nullptr;
    if (h->fail_after > 0) h->fail_after--;
    void *p = malloc(size);
    h->live.insert(p);
    h->allocs++;
    return p;
  }
  static void release(void *ctx, void *p) {
    auto *h = static_cast<Heap *>(ctx);
    // Erasing yields 0 for an unknown block or one already released, so a double free shows up as
    // well.
    EXPECT_EQ(1u, h->live.erase(p)) << "freed a block it never gave";
    free(p);
  }
};

TEST(Itable16, InsertLimitsAndReplacement) {
  itable16 *t = itable16_create();
  uint16_t i = 65535;
  EXPECT_EQ(0, itable16_insert(t, V(1), &i));
  // The end mark needs more than 16 bits here: one past index 65535.
  EXPECT_EQ(65536u, t->next);
  i = 7;
  EXPECT_EQ(0, itable16_insert(t, V(2), &i));
  EXPECT_EQ(0, itable16_insert(t, V(3), &i)); // replaces
  EXPECT_EQ(V(3), itable16_lookup(t, &i));
  // Chunk 0 covers indexes 0 to 4095. The second insertion at 7 overwrote a value, so it is
  // counted once.
  EXPECT_EQ(1u, t->chunk_count[0]);
  itable16_set_maxindex(t, 100);
  i = 100;
  EXPECT_EQ(1, itable16_insert(t, V(4), &i));
  EXPECT_EQ(nullptr, itable16_lookup(t, &i));
  i = 99;
  EXPECT_EQ(0, itable16_insert(t, V(4), &i));
  // Both values lie just outside the accepted range 1..65536, and the earlier limit has to survive
  // them.
  for (uint32_t bad : {0u, 65537u}) {
    itable16_set_maxindex(t, bad);
    EXPECT_EQ(100u, t->maxindex) << bad;
  }
  // Indexes 65535, 7 and 99. The first was stored before the limit fell to 100 and is still
  // counted.
  EXPECT_EQ(3u, itable16_destroy(t));
}

TEST(Itable16, ReplaceOnlyBelowTheEndMark) {
  itable16 *t = itable16_create();
  uint16_t a = 3, b = 5, c = 4000;
  ASSERT_EQ(0, itable16_insert(t, V(1), &b));
  // Index 3 lies below the end mark 6 and shares the array of index 5, so the value is stored
  // although there is no old one to return.
  EXPECT_EQ(nullptr, itable16_replace(t, &a, V(9))); // same level array, empty slot
  EXPECT_EQ(V(9), itable16_lookup(t, &a));
  EXPECT_EQ(2u, t->chunk_count[0]);
  EXPECT_EQ(V(1), itable16_replace(t, &b, nullptr));
  EXPECT_EQ(1u, t->chunk_count[0]);
  EXPECT_EQ(nullptr, itable16_replace(t, &c, V(2))); // beyond next: nothing stored
  EXPECT_EQ(nullptr, itable16_lookup(t, &c));
  // Emptying slot 5 through replacement does not lower the end mark as a removal would.
  EXPECT_EQ(6u, t->next);
  itable16_destroy(t);
}

TEST(Itable16, RemoveLowersTheEndMarkAndGivesStorageBack) {
  Heap heap;
  itable16 *t = itable16_create_ext(Heap::alloc, Heap::release, &heap);
  uint16_t lo = 2, hi = 9000, mid = 70;
  ASSERT_EQ(0, itable16_insert(t, V(1), &lo));
  ASSERT_EQ(0, itable16_insert(t, V(2), &mid));
  ASSERT_EQ(0, itable16_insert(t, V(3), &hi));
  // Six blocks: the record, chunk 0 with one level-2 and two level-3 arrays, and chunk 2 with one
  // of each.
  size_t before = heap.live.size();
  itable16_remove(t, &hi);
  // The downward scan from 9000 skips the freed chunk 2 and the absent chunk 1, then stops at
  // index 70.
  EXPECT_EQ(71u, t->next);
  EXPECT_EQ(before - 2, heap.live.size()); // its chunk's two arrays
  itable16_remove(t, &hi);                 // empty slot: nothing
  itable16_remove(t, &mid);
  EXPECT_EQ(3u, t->next);
  itable16_remove(t, &lo);
  EXPECT_EQ(0u, t->next);
  // Removing index 70 kept its level-3 array, as chunk 0 still held index 2. The last removal
  // empties the chunk and frees its three arrays together.
  EXPECT_EQ(1u, heap.live.size()); // the record
  // Re-inserting the only entry of a chunk obtains two new arrays.
  size_t n = heap.allocs;
  ASSERT_EQ(0, itable16_insert(t, V(1), &lo));
  EXPECT_EQ(n + 2, heap.allocs);
  EXPECT_EQ(1u, itable16_destroy(t));
  EXPECT_TRUE(heap.live.empty());
}

TEST(Itable16, GetnextVisitsAscending) {
  itable16 *t = itable16_create();
  uint16_t z = 0;
  ASSERT_EQ(0, itable16_insert(t, V(10), &z));
  uint16_t found = 99;
  EXPECT_EQ(V(10), itable16_getnext(t, nullptr, &found));
  EXPECT_EQ(0, found);
  EXPECT_EQ(nullptr, itable16_getnext(t, &z, &found));
  // 63 and 64 lie in neighbouring level-3 arrays, 4095 and 4096 in neighbouring chunks; 40000
  // makes the scan skip absent chunks.
  const uint16_t idx[] = {63, 64, 4095, 4096, 40000, 65535};
  for (uint16_t i : idx)
    ASSERT_EQ(0, itable16_insert(t, V(i + 1u), &i));
  std::vector<uint16_t> seen;
  uint16_t cur = 0;
  // The same variable is the start and the result, the usual way to walk a table. Index 0 is the
  // starting point and is therefore not among those seen.
  while (itable16_getnext(t, &cur, &cur))
    seen.push_back(cur);
  EXPECT_EQ(std::vector<uint16_t>(std::begin(idx), std::end(idx)), seen);
  EXPECT_EQ(7u, itable16_destroy(t));
}

// The strategy and the index it has to yield for the same table contents.
struct AllocCase {
  uint8_t packed;
  uint16_t expect;
};

TEST(Itable16, AllocStrategies) {
  // Entries at 0 and 2, index 1 removed.
  for (auto c : {AllocCase{0, 3}, AllocCase{1, 1}}) {
    itable16 *t = itable16_create();
    itable16_set_packed(t, c.packed);
    uint16_t a = 0, b = 1, d = 2, got = 0;
    for (uint16_t *i : {&a, &b, &d})
      ASSERT_EQ(0, itable16_insert(t, V(1), i));
    itable16_remove(t, &b);
    EXPECT_EQ(0, itable16_alloc(t, V(5), &got));
    EXPECT_EQ(c.expect, got) << "packed=" << int(c.packed);
    EXPECT_EQ(V(5), itable16_lookup(t, &got));
    itable16_destroy(t);
  }
}

TEST(Itable16, AllocReusesHolesAtTheLimitThenFails) {
  itable16 *t = itable16_create();
  itable16_set_maxindex(t, 3);
  uint16_t got;
  // With no holes, the appended indexes come out in order until the end mark meets the limit of 3.
  for (uint16_t want = 0; want < 3; want++) {
    ASSERT_EQ(0, itable16_alloc(t, V(1), &got));
    EXPECT_EQ(want, got);
  }
  EXPECT_EQ(ENOMEM, itable16_alloc(t, V(1), &got));
  uint16_t one = 1;
  itable16_remove(t, &one);
  ASSERT_EQ(0, itable16_alloc(t, V(2), &got)); // the hole below the end mark
  EXPECT_EQ(1, got);
  itable16_destroy(t);
}

TEST(Itable16, AllocationFailureLeavesTheTableConsistent) {
  Heap heap;
  itable16 *t = itable16_create_ext(Heap::alloc, Heap::release, &heap);
  // Index 5000 falls in chunk 1, which needs two arrays. The first is obtained and the second
  // refused, so the insertion has to free the first one again.
  heap.fail_after = 1; // the level-2 array, not the level-3 one
  uint16_t i = 5000;
  EXPECT_EQ(ENOMEM, itable16_insert(t, V(1), &i));
  EXPECT_EQ(0u, t->next);
  EXPECT_EQ(nullptr, t->chunks[1]);
  // Only the table's own record is left.
  EXPECT_EQ(1u, heap.live.size());
  heap.fail_after = -1;
  EXPECT_EQ(0, itable16_insert(t, V(1), &i));
  heap.fail_after = 0;
  EXPECT_EQ(nullptr, itable16_create_ext(Heap::alloc, Heap::release, &heap));
  heap.fail_after = -1;
  EXPECT_EQ(1u, itable16_destroy(t));
  EXPECT_TRUE(heap.live.empty());
}

TEST(Itable32, LimitsAndEndMark) {
  itable32 *t = itable32_create();
  uint32_t top = 0xFFFFFFFEu, five = 5, far = 70000;
  EXPECT_EQ(0, itable32_insert(t, V(1), &top));
  EXPECT_EQ(V(1), itable32_lookup(t, &top));
  // This was the only value, so the end mark has to fall back to 0; otherwise the 70001 expected
  // below could not come out.
  itable32_remove(t, &top);
  EXPECT_EQ(nullptr, itable32_lookup(t, &top));
  ASSERT_EQ(0, itable32_insert(t, V(2), &five));
  ASSERT_EQ(0, itable32_insert(t, V(3), &far));
  EXPECT_EQ(70001u, t->next);
  itable32_remove(t, &far);
  // Index 70000 was alone in sub-table 1. With that dropped, the mark comes from sub-table 0,
  // which ends at 6.
  EXPECT_EQ(6u, t->next);
  EXPECT_EQ(1u, itable32_destroy(t));

  t = itable32_create();
  // This limit is inclusive, unlike that of a 16-bit table: 0xFFFF itself is accepted and 0x10000
  // is not.
  itable32_set_maxindex(t, 0xFFFF);
  uint32_t ok = 0xFFFF, over = 0x10000;
  EXPECT_EQ(0, itable32_insert(t, V(1), &ok));
  EXPECT_EQ(1, itable32_insert(t, V(1), &over));
  EXPECT_EQ(1, itable32_insert(t, V(1), &top));
  EXPECT_EQ(1u, itable32_destroy(t));
}

TEST(Itable32, GetnextAndDestroyCount) {
  itable32 *t = itable32_create();
  // 65535 and 65536 are neighbours in different sub-tables, and high half 2 has no sub-table, so
  // the walk must step over it to reach 0x30000.
  const uint32_t idx[] = {0, 1, 65535, 65536, 0x30000, 0xFFFFFFFEu};
  for (uint32_t i : idx)
    ASSERT_EQ(0, itable32_insert(t, V(uintptr_t{i} + 2), &i));
  uint32_t found = 9;
  EXPECT_EQ(V(2), itable32_getnext(t, nullptr, &found));
  EXPECT_EQ(0u, found);
  uint32_t z = 0;
  EXPECT_EQ(V(3), itable32_getnext(t, &z, &found));
  EXPECT_EQ(1u, found);
  std::vector<uint32_t> seen{0};
  uint32_t cur = 0;
  while (itable32_getnext(t, &cur, &cur))
    seen.push_back(cur);
  EXPECT_EQ(std::vector<uint32_t>(std::begin(idx), std::end(idx)), seen);
  EXPECT_EQ(6u, itable32_destroy(t));
}

// 0xFFFFFFFF + 1 does not fit the end mark: that one index is never held,
// by insertion or by allocation, so `next` stays one past the highest.
TEST(Itable32, TopIndexKeepsTheEndMark) {
  itable32 *t = itable32_create();
  uint32_t top = 0xFFFFFFFFu, below = 0xFFFFFFFEu, low = 3;
  ASSERT_EQ(0, itable32_insert(t, V(1), &low));
  EXPECT_EQ(EINVAL, itable32_insert(t, V(2), &top));
  EXPECT_EQ(nullptr, itable32_lookup(t, &top));
  EXPECT_EQ(4u, t->next);
  ASSERT_EQ(0, itable32_insert(t, V(3), &below));
  EXPECT_EQ(0xFFFFFFFFu, t->next);
  // Appending at the end mark finds the top sub-table full and takes a hole.
  uint32_t got = 0;
  // The end mark selects sub-table 0xFFFF, whose own mark equals its limit of 0xFFFF. Its lowest
  // hole is slot 0, which makes the index 0xFFFF0000.
  ASSERT_EQ(0, itable32_alloc(t, V(4), &got));
  EXPECT_LT(got, 0xFFFFFFFEu);
  EXPECT_EQ(0xFFFFFFFFu, t->next);
  uint32_t cur = below;
  EXPECT_EQ(nullptr, itable32_getnext(t, &cur, &cur));
  itable32_remove(t, &below);
  EXPECT_EQ(got < low ? low + 1 : got + 1, t->next);
  // A limit set and moved again keeps the top sub-table's bound.
  ASSERT_EQ(0, itable32_insert(t, V(3), &below));
  // The first call cuts sub-table 0xFFFF down to a limit of 1; the second has to bring it back to
  // 0xFFFF and not to 65536.
  itable32_set_maxindex(t, 0xFFFF0000u);
  itable32_set_maxindex(t, 0xFFFFFFFFu);
  EXPECT_EQ(EINVAL, itable32_insert(t, V(2), &top));
  uint16_t hh = 0xFFFF;
  auto *sub = static_cast<itable16 *>(itable16_lookup(t->top, &hh));
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ(0xFFFFu, sub->maxindex);
  EXPECT_EQ(3u, itable32_destroy(t));
}

TEST(Itable32, AllocStopsAtTheLimitsHighHalf) {
  itable32 *t = itable32_create();
  // Six values fill slots 0 to 5 of sub-table 1, exactly what the limit set next allows.
  for (uint32_t i = 65536; i <= 65536 + 5; i++)
    ASSERT_EQ(0, itable32_insert(t, V(1), &i));
  itable32_set_maxindex(t, 65536 + 5);
  uint32_t got = 0;
  // Sub-table 1 is full and high half 2 lies above the limit, so the search ends there without
  // wrapping to high half 0.
  EXPECT_EQ(ENOMEM, itable32_alloc(t, V(1), &got));
  itable32_set_maxindex(t, 2 * 65536 - 1);
  ASSERT_EQ(0, itable32_alloc(t, V(1), &got));
  EXPECT_EQ(65536u + 6, got);
  EXPECT_EQ(65536u + 7, t->next);
  // Packed: the lowest free index, in a sub-table created for it.
  itable32_set_packed(t, 1);
  // Packed allocation starts at high half 0, where no sub-table exists yet.
  ASSERT_EQ(0, itable32_alloc(t, V(1), &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(8u, itable32_destroy(t));
}

TEST(Itable32, EmptiedSubTablesAreGivenBack) {
  Heap heap;
  itable32 *t = itable32_create_ext(Heap::alloc, Heap::release, &heap);
  // An empty table consists of two blocks, its own record and the top table's.
  size_t base = heap.live.size();
  uint32_t i = 0x50005;
  ASSERT_EQ(0, itable32_insert(t, V(1), &i));
  itable32_remove(t, &i);
  // The sub-table with its two arrays and the top table's two arrays have all been released.
  EXPECT_EQ(base, heap.live.size());
  EXPECT_EQ(0u, t->next);
  EXPECT_EQ(0u, t->top->next);
  heap.fail_after = 0;
  EXPECT_EQ(ENOMEM, itable32_insert(t, V(1), &i));
  heap.fail_after = -1;
  EXPECT_EQ(0u, itable32_destroy(t));
  EXPECT_TRUE(heap.live.empty());
}

} // namespace
