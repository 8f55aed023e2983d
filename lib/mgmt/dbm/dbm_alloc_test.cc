#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dbm_test_util.h"

using namespace dbm_test;

namespace {

class DbmAlloc : public DbmFixture {
protected:
  void SetUp() override {
    DbmFixture::SetUp();
    db_ = create(file("a.db"));
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    if (db_) dbm_close(db_);
    DbmFixture::TearDown();
  }
  uint32_t off(const void *p) const {
    return (uint32_t)(static_cast<const char *>(p) - static_cast<char *>(db_));
  }
  uint32_t word(const void *p) const { return rd32(static_cast<const char *>(p) - 4, 0); }
  uint32_t head(uint32_t list_off) const { return rd32(db_, list_off); }
  std::string control() const { return std::string(static_cast<char *>(db_), DM_CONTROL_SIZE); }
  dbm_t db_ = nullptr;
};

TEST_F(DbmAlloc, ClassTable) {
  const struct {
    uint32_t n, word, head;
  } cases[] = {
      {0, 16, DM_OFF_CHUNK_FREE + 8},
      {12, 16, DM_OFF_CHUNK_FREE + 8},
      {13, 32, DM_OFF_CHUNK_FREE + 12},
      {28, 32, DM_OFF_CHUNK_FREE + 12},
      {29, 64, DM_OFF_CHUNK_FREE + 16},
      {48, 52, DM_OFF_ODD_FREE},
      {52, 56, DM_OFF_ODD_FREE + 4},
      {56, 60, DM_OFF_ODD_FREE + 8},
      {60, 64, DM_OFF_CHUNK_FREE + 16},
      {61, 128, DM_OFF_CHUNK_FREE + 20},
      {252, 256, DM_OFF_CHUNK_FREE + 24},
      {253, 512, DM_OFF_CHUNK_FREE + 28},
      {1020, 1024, DM_OFF_CHUNK_FREE + 32},
      {1021, 4096, 0},
      {4092, 4096, 0},
      {4093, 8192, 0},
  };
  std::set<uint32_t> seen;
  for (const auto &c : cases) {
    void *p = dbm_malloc(db_, c.n);
    ASSERT_NE(p, nullptr) << c.n;
    EXPECT_EQ(word(p), c.word) << c.n;
    if (c.head && seen.insert(c.word).second) {
      // A fresh chunk page: chunk 0 handed out, chunk 1 heads the list.
      uint32_t page = off(p) & ~0xfffu;
      EXPECT_EQ(off(p), page + 36) << c.n;
      EXPECT_EQ(head(c.head), page + 32 + c.word) << c.n;
      EXPECT_EQ(rd32(db_, page), 1u) << c.n;
    } else if (!c.head) {
      EXPECT_EQ(off(p) & 0xfff, 4u) << c.n;
    }
  }
}

TEST_F(DbmAlloc, ChunksOfOnePage) {
  char *a = static_cast<char *>(dbm_malloc(db_, 12));
  char *b = static_cast<char *>(dbm_malloc(db_, 12));
  EXPECT_EQ(off(a), 8192u + 36);
  EXPECT_EQ(off(b), 8192u + 52);
  // All 254 chunks come from the one page; the 255th opens another.
  char *chunks[254] = {a, b};
  for (int i = 2; i < 254; i++) {
    chunks[i] = static_cast<char *>(dbm_malloc(db_, 12));
    ASSERT_EQ(off(chunks[i]) & ~0xfffu, 8192u) << i;
  }
  EXPECT_EQ(head(DM_OFF_CHUNK_FREE + 8), DM_NONE);
  char *next = static_cast<char *>(dbm_malloc(db_, 12));
  EXPECT_EQ(off(next) & ~0xfffu, 12288u);
  dbm_free(db_, next);
  // Freeing every chunk gives the page back to the one-page list.
  for (char *c : chunks)
    dbm_free(db_, c);
  EXPECT_EQ(head(DM_OFF_CHUNK_FREE + 8), DM_NONE);
  uint32_t one = head(DM_OFF_PAGE_FREE);
  EXPECT_TRUE(one == 8192u || one == 12288u) << one;
  EXPECT_EQ(off(dbm_alloc_pages(db_, 1)), one);
}

TEST_F(DbmAlloc, PageRunsSplitAndNeverMerge) {
  char *run = static_cast<char *>(dbm_alloc_pages(db_, 3));
  ASSERT_NE(run, nullptr);
  dbm_free_pages(db_, run, 3);
  EXPECT_EQ(head(DM_OFF_PAGE_FREE + 8), off(run));
  char *two = static_cast<char *>(dbm_alloc_pages(db_, 2));
  EXPECT_EQ(two, run);
  EXPECT_EQ(head(DM_OFF_PAGE_FREE + 8), DM_NONE);
  EXPECT_EQ(head(DM_OFF_PAGE_FREE), off(run) + 8192);
  EXPECT_EQ(alloc_pages(db_, 0), DM_NONE);
  EXPECT_EQ(alloc_pages(db_, 1025), DM_NONE);
}

TEST_F(DbmAlloc, LargestRunAndNoMemory) {
  void *p = dbm_malloc(db_, 4194300);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(word(p), 4194304u);
  std::string before = control();
  errno = 0;
  EXPECT_EQ(dbm_malloc(db_, 4194301), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(dbm_malloc(db_, 0xfffffffe), nullptr); // no wrap of size + 4
  EXPECT_EQ(control(), before);
  dbm_free(db_, p);
  EXPECT_EQ(head(DM_OFF_PAGE_FREE + 4 * 1023), off(p) - 4);
}

TEST_F(DbmAlloc, DoubleFreeAndForeignWordsChangeNothing) {
  char *a = static_cast<char *>(dbm_malloc(db_, 20));
  char *b = static_cast<char *>(dbm_malloc(db_, 20));
  ASSERT_NE(b, nullptr);
  dbm_free(db_, a);
  std::string after_first = control();
  std::string page(static_cast<char *>(db_) + 8192, 4096);
  dbm_free(db_, a);
  EXPECT_EQ(control(), after_first);
  EXPECT_EQ(std::string(static_cast<char *>(db_) + 8192, 4096), page);
  char *run = static_cast<char *>(dbm_malloc(db_, 5000));
  dbm_free(db_, run);
  after_first = control();
  dbm_free(db_, run); // the run's first word is now a list link
  EXPECT_EQ(control(), after_first);
  EXPECT_EQ(dbm_malloc(db_, 20), a); // the freed chunk comes back first
}

TEST_F(DbmAlloc, Realloc) {
  char *p = static_cast<char *>(dbm_malloc(db_, 12));
  strcpy(p, "hello world");
  EXPECT_EQ(dbm_realloc(db_, p, 12), p);
  EXPECT_EQ(dbm_realloc(db_, p, 3), p); // blocks never shrink
  char *q = static_cast<char *>(dbm_realloc(db_, p, 13));
  ASSERT_NE(q, p);
  EXPECT_EQ(word(q), 32u);
  EXPECT_STREQ(q, "hello world");
  EXPECT_EQ(dbm_malloc(db_, 12), p); // the old chunk was freed
  char *big = static_cast<char *>(dbm_realloc(db_, q, 6000));
  EXPECT_EQ(word(big), 8192u);
  EXPECT_STREQ(big, "hello world");
  errno = 0;
  EXPECT_EQ(dbm_realloc(db_, big, 5000000), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_STREQ(big, "hello world"); // kept
  char *n = static_cast<char *>(dbm_realloc(db_, nullptr, 40));
  EXPECT_EQ(word(n), 64u);
}

TEST_F(DbmAlloc, CallocRefusesAnOverflowingProduct) {
  std::string before = control();
  errno = 0;
  EXPECT_EQ(dbm_calloc(db_, 0x10000, 0x10001), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(dbm_calloc(db_, 0x80000000u, 2), nullptr); // wraps to 0 in 32 bits
  EXPECT_EQ(control(), before);
  char *p = static_cast<char *>(dbm_malloc(db_, 100));
  memset(p, 0x5a, 100);
  dbm_free(db_, p);
  char *z = static_cast<char *>(dbm_calloc(db_, 25, 4));
  ASSERT_EQ(z, p);
  EXPECT_EQ(std::string(z, 100), std::string(100, '\0'));
}

TEST_F(DbmAlloc, Stats) {
  uint32_t size, used, avail, max;
  EXPECT_EQ(dbm_get_db_stats(db_, &size, &used, nullptr, &max), 1);
  dbm_malloc(db_, 12);
  dbm_free_pages(db_, dbm_alloc_pages(db_, 2), 2);
  dbm_malloc(db_, 50);
  ASSERT_EQ(dbm_get_db_stats(db_, &size, &used, &avail, &max), 0);
  EXPECT_EQ(size, 0x80000u);
  EXPECT_EQ(max, (uint32_t)dbm_max_size(db_));
  // Free: 253 chunks of 16, 71 of 56 (s = 56) on a page split off the
  // two-page run, and the run's other page.
  EXPECT_EQ(used, 0x80000u - (253 * 16 + 71 * 56 + 4096));
  EXPECT_EQ(avail, max - used);
}

TEST_F(DbmAlloc, DdlHooks) {
  // A database-library object: bit 7 of byte 17 marks database memory;
  // else byte 36 holds the offset of its type record, whose word at 16 has
  // the database bit 15.
  unsigned char *rec = static_cast<unsigned char *>(dbm_malloc(db_, 64));
  memset(rec, 0, 64);
  unsigned char *obj = static_cast<unsigned char *>(dbm_malloc(db_, 64));
  memset(obj, 0, 64);
  EXPECT_EQ(ddl_is_dbm(db_, obj), 0); // no record offset
  uint32_t rec_off = off(rec);
  memcpy(obj + 36, &rec_off, 4);
  EXPECT_EQ(ddl_is_dbm(db_, obj), 0);
  rec[17] = 0x80; // bit 15 of the word at 16
  EXPECT_EQ(ddl_is_dbm(db_, obj), 1);
  EXPECT_EQ(ddl_is_dbm(nullptr, obj), 0);
  // The same object on the heap: its page is registered nowhere.
  unsigned char heap[64];
  memcpy(heap, obj, 64);
  EXPECT_EQ(ddl_is_dbm(db_, heap), 0);
  heap[17] = 0x80;
  EXPECT_EQ(ddl_is_dbm(db_, heap), 1);

  // The mark decides where ddl_malloc and ddl_free go.
  void *in = ddl_malloc(db_, obj, 30);
  EXPECT_EQ(dbm_vmbase_lookup(in), reinterpret_cast<uintptr_t>(db_));
  heap[17] = 0;
  memset(heap + 36, 0, 4);
  void *out = ddl_calloc(db_, heap, 3, 10);
  EXPECT_EQ(dbm_vmbase_lookup(out), 0u);
  ddl_free(db_, heap, out);
  unsigned char *flags = static_cast<unsigned char *>(db_) + DM_OFF_FLAGS;
  flags[0] |= DM_EXTEND_FAILED;
  int freed = cfgschema_free_oid_calls();
  ddl_free(db_, obj, in);
  EXPECT_EQ(cfgschema_free_oid_calls(), freed + 1);
  EXPECT_FALSE(rd32(db_, DM_OFF_FLAGS) & DM_EXTEND_FAILED);
}

// A mapping the kernel places above 4 GiB is found in the address map.
TEST_F(DbmAlloc, AddressMapAbove4GiB) {
  uint32_t opt = DBMF_CREATE | DBMF_WRITE;
  dbm_t high = dbm_open(file("h.db").c_str(), nullptr, 1444, 0x80000, &opt);
  ASSERT_NE(high, nullptr);
  uintptr_t h = reinterpret_cast<uintptr_t>(high);
  EXPECT_GT(h, 0xffffffffu);
  EXPECT_EQ(dbm_vmbase_lookup(reinterpret_cast<char *>(high) + 0x7ffff), h);
  EXPECT_NE(dbm_vmbase_lookup(reinterpret_cast<char *>(high) + 0x80000), h);
  // A lookup in another 4 GiB block with the same low bits finds nothing.
  EXPECT_EQ(dbm_vmbase_lookup(reinterpret_cast<void *>(h ^ (uintptr_t(1) << 33))), 0u);
  unsigned char *rec = static_cast<unsigned char *>(dbm_malloc(high, 64));
  unsigned char *obj = static_cast<unsigned char *>(dbm_malloc(high, 64));
  memset(rec, 0, 64);
  memset(obj, 0, 64);
  rec[17] = 0x80;
  uint32_t rec_off = (uint32_t)(rec - static_cast<unsigned char *>(high));
  memcpy(obj + 36, &rec_off, 4);
  EXPECT_EQ(ddl_is_dbm(high, obj), 1);
  dbm_close(high);
  EXPECT_EQ(dbm_vmbase_lookup(reinterpret_cast<void *>(h)), 0u);
}

} // namespace
