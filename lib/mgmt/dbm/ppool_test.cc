#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbm_test_util.h"

using namespace dbm_test;

// Every file read of the pool passes here, so tests can count them.
static int g_preads;
extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  g_preads++;
  return syscall(SYS_pread64, fd, buf, n, off);
}

namespace {

constexpr int kPages = 40;

class Pool : public DbmFixture {
protected:
  // A database file whose header holds the offsets of its objects:
  // [0] a 40-byte chunk, [1] a 3-page run, [2..] one-page objects.
  std::string make_source(const std::string &name, uint32_t size = 0) {
    std::string path = file(name);
    dbm_t db = create(path, size);
    uint32_t *hdr = static_cast<uint32_t *>(dbm_header(db));
    char *small = static_cast<char *>(dbm_malloc(db, 40));
    strcpy(small, ("small of " + name).c_str());
    char *run = static_cast<char *>(dbm_malloc(db, 12288 - 4));
    strcpy(run, "run start");
    strcpy(run + 12284 - 8, "run end");
    hdr[0] = off(db, small);
    hdr[1] = off(db, run);
    for (int i = 2; i < kPages; i++) {
      char *p = static_cast<char *>(dbm_malloc(db, 1021));
      snprintf(p, 1021, "page object %d", i);
      hdr[i] = off(db, p);
    }
    dbm_close(db);
    return path;
  }
  static uint32_t off(dbm_t db, const void *p) {
    return (uint32_t)(static_cast<const char *>(p) - static_cast<char *>(db));
  }
  static ppool_bkt_t *bucket(dbm_t pool, const void *p) {
    ppool_env_t *env = ppool_env_of(pool);
    size_t i = (size_t)(static_cast<const char *>(p) - static_cast<char *>(pool)) / 4096 -
               env->header_size / 4096;
    return env->page_table[i];
  }
  // The reference to object i in the file seen at dbmp.
  static const uint32_t *ref(void *dbmp, int i) {
    return static_cast<const uint32_t *>(dbm_header(dbmp)) + i;
  }
};

TEST_F(Pool, FetchReadsOncePinsAndScopesRelease) {
  std::string src = make_source("a.db");
  dbm_t pool = ppool_init_env(nullptr, 1 << 20, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(dbm_is_pool(pool), 1);
  int level = ppool_access_start();
  g_preads = 0;
  void *dbmp = ppool_open_in_env(src.c_str(), pool, 0);
  ASSERT_NE(dbmp, nullptr);
  EXPECT_EQ(g_preads, 2); // control block and header, a page each
  EXPECT_EQ(static_cast<unsigned char *>(dbmp)[0], 0x1e);
  EXPECT_EQ(ppool_get_dbmp_by_path(pool, src.c_str()), dbmp);

  g_preads = 0;
  char *a = static_cast<char *>(ppool_fetch(pool, ref(dbmp, 0)));
  char *b = static_cast<char *>(ppool_fetch(pool, ref(dbmp, 0)));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "small of a.db");
  EXPECT_EQ(g_preads, 1);
  ppool_bkt_t *bk = bucket(pool, a);
  EXPECT_EQ(bk->refcount, 2);
  EXPECT_EQ(bk->flags & 1, 1u);
  EXPECT_EQ(bk->page_count, 1u);
  EXPECT_EQ(ppool_get_dbmp(pool, a), dbmp);
  EXPECT_EQ(ppool_get_open_seq(a), 0);

  // A block whose size word is 12288 is read into a bucket of four pages.
  g_preads = 0;
  char *run = static_cast<char *>(ppool_fetch(pool, ref(dbmp, 1)));
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(g_preads, 4);
  EXPECT_EQ(bucket(pool, run)->page_count, 4u);
  EXPECT_STREQ(run, "run start");
  EXPECT_STREQ(run + 12284 - 8, "run end");

  // A word of 0xffffffff before a cached object means the copy is stale.
  memset(a - 4, 0xff, 4);
  strcpy(a, "changed");
  g_preads = 0;
  EXPECT_STREQ(static_cast<char *>(ppool_fetch(pool, ref(dbmp, 0))), "small of a.db");
  EXPECT_EQ(g_preads, 1);

  ppool_access_stop(level);
  EXPECT_EQ(bk->refcount, 0);
  EXPECT_EQ(bk->flags & 1, 0u);
  EXPECT_EQ(bucket(pool, run)->flags & 1, 0u);
  ppool_close_env(pool);
  EXPECT_EQ(dbm_mmap_top, dbm_mmap_table);
}

TEST_F(Pool, FilesAndOpenSequence) {
  std::string a = make_source("a.db"), b = make_source("b.db");
  dbm_t pool = ppool_init_env(nullptr, 1 << 20, 0);
  void *da = ppool_open_in_env(a.c_str(), pool, 0);
  void *db = ppool_open_in_env(b.c_str(), pool, 1); // reads under the file lock
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ppool_open_in_env((a + "-none").c_str(), pool, 0), nullptr);
  void *all[4] = {};
  EXPECT_EQ(ppool_get_dbmps(pool, all, 4), 2);
  EXPECT_EQ(all[0], da);
  EXPECT_EQ(all[1], db);
  EXPECT_EQ(ppool_get_dbmps(pool, all, 1), 1);
  char *ob = static_cast<char *>(ppool_fetch(pool, ref(db, 0)));
  ASSERT_NE(ob, nullptr);
  EXPECT_STREQ(ob, "small of b.db");
  EXPECT_EQ(ppool_get_open_seq(ob), 1);
  EXPECT_EQ(ppool_get_dbmp(pool, ob), db);
  int heap;
  EXPECT_EQ(ppool_get_open_seq(&heap), -1);
  // Only anonymous pools take files; a file database is no pool.
  dbm_t plain = create(file("plain.db"));
  EXPECT_EQ(ppool_open_in_env(a.c_str(), plain, 0), nullptr);
  dbm_close(plain);
  ppool_close_env(pool);
  EXPECT_EQ(dbm_mmap_top, dbm_mmap_table);
}

// Buckets of one-page objects fill a small pool; the least recently used
// unpinned bucket goes first, and a hit counts as a use.
TEST_F(Pool, EvictionIsLeastRecentlyUsedFirst) {
  std::string src = make_source("a.db");
  dbm_t pool = ppool_init_env(nullptr, 30 * 4096, 0);
  ASSERT_NE(pool, nullptr);
  void *dbmp = ppool_open_in_env(src.c_str(), pool, 0);
  ASSERT_NE(dbmp, nullptr);
  ppool_env_t *env = ppool_env_of(pool);
  auto fetch = [&](int i) {
    int level = ppool_access_start();
    char *p = static_cast<char *>(ppool_fetch(pool, ref(dbmp, i)));
    ppool_access_stop(level);
    return p;
  };
  int evicting = -1;
  for (int i = 2; i < kPages && evicting < 0; i++) {
    uint32_t before = env->bucket_count;
    g_preads = 0;
    char *p = fetch(i);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p, std::string("page object ") + std::to_string(i));
    EXPECT_EQ(g_preads, 2); // a one-page run: its size word asks for one page more
    if (i == 4) {
      g_preads = 0;
      fetch(2); // hit: object 2 becomes the most recent
      EXPECT_EQ(g_preads, 0);
    }
    if (env->bucket_count == before) evicting = i;
  }
  ASSERT_GT(evicting, 4) << "the pool never filled";
  g_preads = 0;
  fetch(2);
  EXPECT_EQ(g_preads, 0); // kept: it was used after object 3
  fetch(evicting);
  EXPECT_EQ(g_preads, 0);
  fetch(3);
  EXPECT_EQ(g_preads, 2); // the oldest went first
  ppool_close_env(pool);
}

TEST_F(Pool, PinnedFullPoolFailsTheFetch) {
  std::string src = make_source("a.db");
  dbm_t pool = ppool_init_env(nullptr, 30 * 4096, 0);
  void *dbmp = ppool_open_in_env(src.c_str(), pool, 0);
  ASSERT_NE(dbmp, nullptr);
  int level = ppool_access_start();
  int got = 0;
  errno = 0;
  for (int i = 2; i < kPages && ppool_fetch(pool, ref(dbmp, i)); i++)
    got++;
  EXPECT_LT(got, kPages - 2);
  EXPECT_EQ(errno, ENOMEM);
  ppool_access_stop(level);
  // Once the scope released its pins the pool serves again.
  level = ppool_access_start();
  EXPECT_NE(ppool_fetch(pool, ref(dbmp, kPages - 1)), nullptr);
  ppool_access_stop(level);
  ppool_close_env(pool);
}

TEST_F(Pool, ScopeNestingLimits) {
  std::string src = make_source("a.db");
  dbm_t pool = ppool_init_env(nullptr, 1 << 20, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_DEATH(
      {
        for (int i = 0; i < PPOOL_ACCESS_STACK_MAXDEPTH + 1; i++)
          ppool_access_start();
      },
      "ppool_access_stack_idx < PPOOL_ACCESS_STACK_MAXDEPTH - 1");
  EXPECT_DEATH(
      {
        int outer = ppool_access_start();
        ppool_access_start();
        ppool_access_stop(outer);
      },
      "stack_idx == ppool_access_stack_idx");
  // 64 nested scopes are fine; pins of inner scopes go with them.
  void *dbmp = ppool_open_in_env(src.c_str(), pool, 0);
  int levels[PPOOL_ACCESS_STACK_MAXDEPTH];
  for (int i = 0; i < PPOOL_ACCESS_STACK_MAXDEPTH; i++)
    levels[i] = ppool_access_start();
  EXPECT_EQ(levels[PPOOL_ACCESS_STACK_MAXDEPTH - 1], PPOOL_ACCESS_STACK_MAXDEPTH - 1);
  char *p = static_cast<char *>(ppool_fetch(pool, ref(dbmp, 0)));
  ppool_access_stop(levels[PPOOL_ACCESS_STACK_MAXDEPTH - 1]);
  EXPECT_EQ(bucket(pool, p)->refcount, 0);
  for (int i = PPOOL_ACCESS_STACK_MAXDEPTH - 1; i-- > 0;)
    ppool_access_stop(levels[i]);
  ppool_close_env(pool);
}

TEST_F(Pool, LeakReportOfRetainedObjects) {
  std::string src = make_source("a.db");
  dbm_t pool = ppool_init_env(nullptr, 1 << 20, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(get_pp_check_leak(), 1);
  void *dbmp = ppool_open_in_env(src.c_str(), pool, 0);
  int level = ppool_access_start();
  char *p = static_cast<char *>(ppool_fetch(pool, ref(dbmp, 0)));
  char *other = static_cast<char *>(ppool_fetch(pool, ref(dbmp, 2)));
  ppool_access_stop(level);
  ppool_retain_object(p);
  ppool_retain_object(p);
  ppool_release_object(p);
  EXPECT_EQ(bucket(pool, p)->refcount, 1);
  EXPECT_EQ(bucket(pool, p)->flags & 1, 1u);
  int heap;
  ppool_retain_object(&heap); // no pool page: ignored
  testing::internal::CaptureStderr();
  ppool_release_object(other); // never retained
  ppool_close_env(pool);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not found in pp-leak"), std::string::npos) << err;
  EXPECT_NE(err.find("pinned-page found for bucket"), std::string::npos) << err;
  size_t at = err.find("\npp-leak addresses 1 (host ");
  ASSERT_NE(at, std::string::npos) << err;
  std::istringstream lines(err.substr(at + 1));
  std::string line;
  std::getline(lines, line);
  int commands = 0;
  while (std::getline(lines, line) && line.rfind("addr2line -f -e ", 0) == 0)
    commands++;
  // Two retains: two chains, one after the other, each with this test in it.
  EXPECT_GE(commands, 4) << err;
  EXPECT_EQ(get_pp_check_leak(), 0);
}

TEST_F(Pool, CopyOnWritePoolOfOneFile) {
  std::string src = make_source("big.db", 40 * 4096);
  g_preads = 0;
  dbm_t pool = ppool_open_by_address(src.c_str(), nullptr, 8192, 16 * 4096, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(dbm_is_pool(pool), 1);
  ppool_env_t *env = ppool_env_of(pool);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->page_table_mode, 0);
  EXPECT_EQ(dbm_get_top(pool) >= 8192u, true);
  // The header part is the file itself: a reference below it costs no read.
  uint32_t low = 5464;
  EXPECT_EQ(ppool_fetch(pool, &low), static_cast<char *>(pool) + 5464);
  EXPECT_EQ(g_preads, 0);
  int level = ppool_access_start();
  char *obj = static_cast<char *>(ppool_fetch(pool, ref(pool, kPages - 1)));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(g_preads, 2);
  EXPECT_EQ(obj, std::string("page object ") + std::to_string(kPages - 1));
  ppool_access_stop(level);
  ppool_close(pool);
  dbm_close(pool);

  // A file no larger than header + data is mapped read-only, without a pool.
  std::string small = make_source("small.db");
  // (At the configuration base where there is one.)
  dbm_t plain = getenv("QUARN_DB_NORESERVE")
                    ? ppool_open_by_address(small.c_str(), nullptr, 8192, 1 << 20, 0)
                    : ppool_open(small.c_str(), 8192, 1 << 20, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(dbm_is_readonly(plain), 1);
  EXPECT_EQ(dbm_is_pool(plain), 0);
  EXPECT_EQ(ppool_env_of(plain), nullptr);
  dbm_close(plain);
  quarn::test::LogCapture log;
  EXPECT_EQ(ppool_open_by_address(file("none").c_str(), nullptr, 8192, 8192, 0), nullptr);
  EXPECT_TRUE(logged(log, "UI_DBASE_OPEN_FAILED: Database open failed for file '" + file("none") +
                              "': No such file or directory"));
}

} // namespace
