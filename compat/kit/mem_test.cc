/*
 * Checks the kit's memory tree and what is built on it: formatted strings, hash tables, buffers,
 * and path and URL codecs. A block hangs below a parent, or below none when the parent is null,
 * and freeing it takes everything below it along, so freeing a root cleans up the rest. Blocks
 * that record their name on being freed make the order visible through one shared list, which a
 * test clears before it uses it. The last test works below one shared parent from eight threads at
 * once.
 */
#include <quarn/kit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> gEvents;

struct Named {
  char name[16];
};

// Runs while the block can still be read, so the name can be copied out. The 0 lets the free go
// on, where refuse below answers 1 to stop it.
int recordFree(void *ptr) {
  gEvents.push_back(static_cast<Named *>(ptr)->name);
  return 0;
}

Named *named(MprCtx parent, const char *name) {
  auto *n = static_cast<Named *>(mprAllocWithDestructor(parent, sizeof(Named), recordFree));
  // A name longer than 15 characters would be cut to fit the field.
  snprintf(n->name, sizeof n->name, "%s", name);
  return n;
}

TEST(kit_memory, FreeRunsDestructorThenChildrenNewestFirst) {
  gEvents.clear();
  Named *root = named(nullptr, "root");
  Named *a = named(root, "a");
  named(a, "a1");
  named(root, "b");
  mprStrdup(a, "plain child without destructor");
  // The count takes in all descendants, not just direct children: a, a1, b and the string make 4.
  EXPECT_EQ(mprGetChildCount(root), 4);
  mprFree(root);
  // The root's destructor runs first, then b, the newer child, goes before a, and a before its own
  // child a1. The plain string leaves no entry.
  EXPECT_EQ(gEvents, (std::vector<std::string>{"root", "b", "a", "a1"}));
}

TEST(kit_memory, FreeingAChildUnlinksItFromItsParent) {
  gEvents.clear();
  Named *root = named(nullptr, "root");
  Named *a = named(root, "a");
  named(root, "b");
  mprFree(a);
  // Only b is left. Had a stayed linked, freeing root would reach it a second time.
  EXPECT_EQ(mprGetChildCount(root), 1);
  mprFree(root);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"a", "root", "b"}));
}

int refuse(void *) {
  return 1;
}

TEST(kit_memory, RefusingDestructorKeepsTheBlock) {
  void *root = mprAlloc(nullptr, 8);
  char *kept = static_cast<char *>(mprAllocWithDestructor(root, 32, refuse));
  char *child = mprStrdup(kept, "still here");
  // The refusal comes back as the result of mprFree, and the block, its child and its place in the
  // tree stay as they were.
  EXPECT_EQ(mprFree(kept), 1);
  EXPECT_STREQ(child, "still here");
  EXPECT_EQ(mprGetChildCount(root), 2);
  // With the destructor still set, the block would refuse again when root is freed.
  mprSetDestructor(kept, nullptr);
  mprFree(root); // frees kept and its child now
}

TEST(kit_memory, StealAndReallocKeepTheTree) {
  gEvents.clear();
  void *one = mprAlloc(nullptr, 8);
  void *two = mprAlloc(nullptr, 8);
  char *grow = static_cast<char *>(mprAllocZeroed(one, 4));
  named(grow, "child-of-grow");
  // Growing from 4 to 4096 bytes can move the block, so the result replaces the old pointer, and
  // the links to its parent and its child have to follow.
  grow = static_cast<char *>(mprRealloc(one, grow, 4096));
  EXPECT_EQ(grow[4095], 0);
  EXPECT_EQ(mprGetParent(grow), one);
  // The block moves with all that hangs below it: one drops to 0, and two gets the block and its
  // named child.
  mprStealBlock(two, grow);
  EXPECT_EQ(mprGetChildCount(one), 0);
  EXPECT_EQ(mprGetChildCount(two), 2);
  mprFree(one);
  EXPECT_TRUE(gEvents.empty());
  mprFree(two);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"child-of-grow"}));
}

TEST(kit_memory, ReusedBlocksComeBackZeroed) {
  // Freed blocks are reused: what the last owner wrote must not show
  // through, neither on allocation nor when a block grows in place. The
  // sizes cross the reuse classes and a realloc'd block's odd capacity.
  for (size_t size : {1, 31, 32, 33, 100, 500, 512, 513, 4000}) {
    char *p = static_cast<char *>(mprAlloc(nullptr, size));
    // Dirties the block, so that the next allocation of this size shows old bytes if it gets the
    // same memory back uncleared.
    memset(p, 0x5a, size);
    mprFree(p);
    p = static_cast<char *>(mprAlloc(nullptr, size));
    for (size_t i = 0; i < size; i++)
      ASSERT_EQ(p[i], 0) << size << " at " << i;
    memset(p, 0x5a, size);
    // Only the 20 added bytes must be zero: at size 500 these are offsets 500 to 519, and the new
    // size passes 512.
    p = static_cast<char *>(mprRealloc(nullptr, p, size + 20));
    for (size_t i = size; i < size + 20; i++)
      ASSERT_EQ(p[i], 0) << size << " grown, at " << i;
    mprFree(p);
  }
}

TEST(kit_memory, FormattedStringsHonourTheLimit) {
  void *root = mprAlloc(nullptr, 8);
  EXPECT_STREQ(mprAsprintf(root, -1, "%s-%d", "x", 42), "x-42");
  // The limit counts the terminator, so 4 leaves room for three characters, while -1 above sets no
  // limit.
  EXPECT_STREQ(mprAsprintf(root, 4, "%s", "abcdef"), "abc");
  mprFree(root);
}

TEST(kit_memory, HashAndBufferLiveInTheirContext) {
  void *root = mprAlloc(nullptr, 8);
  MprHashTable *t = mprCreateHash(root, MPR_HASH_CASELESS);
  mprAddHashString(t, "Content-Type", "text/plain");
  mprAddHashString(t, "Host", "a");
  EXPECT_STREQ(static_cast<const char *>(mprLookupHash(t, "content-type")), "text/plain");
  mprAddHashString(t, "HOST", "b");
  // The table ignores case, so "HOST" replaced the value kept under "Host" and two entries remain.
  EXPECT_EQ(mprGetHashCount(t), 2);
  EXPECT_STREQ(mprGetFirstHash(t)->key, "Content-Type"); // insertion order
  EXPECT_EQ(mprRemoveHash(t, "host"), 0);
  EXPECT_EQ(mprLookupHash(t, "Host"), nullptr);

  MprBuf *b = mprCreateBuf(root, 4, 16);
  EXPECT_EQ(mprPutStringToBuf(b, "0123456789"), 10);
  // Taking 4 of the 10 bytes leaves 6, and 10 more make exactly the limit of 16.
  mprAdjustBufStart(b, 4);
  EXPECT_EQ(mprPutStringToBuf(b, "abcdefghij"), 10); // compacts, fits 16
  EXPECT_STREQ(mprGetBufStart(b), "456789abcdefghij");
  EXPECT_LT(mprPutStringToBuf(b, "x"), 0); // beyond the limit
  mprFree(root);
}

TEST(kit_memory, HashLookupsHoldBelowAndAboveTheIndexSize) {
  // Small tables are searched along their list, larger ones indexed: the
  // answers must not change as a table grows past the switch or shrinks.
  void *root = mprAlloc(nullptr, 8);
  for (int flags : {0, MPR_HASH_CASELESS}) {
    MprHashTable *t = mprCreateHash(root, flags);
    for (int n = 1; n <= 20; n++) {
      std::string key = "Key-" + std::to_string(n);
      mprAddHashString(t, key.c_str(), key.c_str());
      // The value is a temporary that is gone after this statement, so the lookups below also need
      // the table to hold its own copy.
      mprAddHashString(t, key.c_str(), ("v" + key).c_str()); // replaced, not added
      ASSERT_EQ(mprGetHashCount(t), n);
      for (int k = 1; k <= n; k++) {
        std::string want = "vKey-" + std::to_string(k), lower = "key-" + std::to_string(k);
        // Skipping the leading v turns an expected value such as "vKey-7" into its key "Key-7".
        auto *got = static_cast<const char *>(mprLookupHash(t, want.c_str() + 1));
        ASSERT_TRUE(got && want == got) << n << " " << k;
        EXPECT_EQ(mprLookupHash(t, lower.c_str()) != nullptr, flags == MPR_HASH_CASELESS) << n;
      }
      EXPECT_EQ(mprLookupHash(t, "Key-0"), nullptr);
    }
    EXPECT_EQ(mprRemoveHash(t, flags ? "KEY-3" : "Key-3"), 0);
    EXPECT_EQ(mprLookupHash(t, "Key-3"), nullptr);
    // Removing a key that is no longer there is reported as an error.
    EXPECT_EQ(mprRemoveHash(t, "Key-3"), MPR_ERR_CANT_ACCESS);
    mprAddHashString(t, "Key-3", "again");
    EXPECT_STREQ(static_cast<const char *>(mprLookupHash(t, "Key-3")), "again");
    EXPECT_STREQ(mprGetFirstHash(t)->key, "Key-1");
  }
  mprFree(root);
}

TEST(kit_memory, HashWalkIsLinearAndSurvivesRemoval) {
  void *root = mprAlloc(nullptr, 8);
  MprHashTable *t = mprCreateHash(root, 0);
  const int n = 200000;
  for (int i = 0; i < n; i++)
    mprAddHash(t, std::to_string(i).c_str(), nullptr);
  // First, last and every third entry go; the rest keep insertion order.
  mprRemoveHash(t, "0");
  mprRemoveHash(t, std::to_string(n - 1).c_str());
  for (int i = 3; i < n - 1; i += 3)
    mprRemoveHash(t, std::to_string(i).c_str());
  auto start = std::chrono::steady_clock::now();
  int seen = 0, prev = 0;
  bool ordered = true;
  for (MprHash *hp = mprGetFirstHash(t); hp; hp = mprGetNextHash(t, hp)) {
    int k = atoi(hp->key);
    // The first key left is 1, so it passes against the starting 0; a repeated key breaks the
    // order, and a multiple of 3 is an entry that was removed.
    ordered = ordered && k > prev && k % 3 != 0;
    prev = k;
    seen++;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(seen, mprGetHashCount(t));
  // With n = 200000 the two ends go, then 199998 / 3 = 66666 multiples of 3, which leaves 133332.
  EXPECT_EQ(seen, n - 2 - (n - 2) / 3);
  EXPECT_LT(ms, 500);
  mprFree(root);
}

TEST(kit_memory, BoundedCopyStoresNothingThatDoesNotFit) {
  char field[8] = "old";
  EXPECT_EQ(mprStrcpy(field, sizeof field, "1234567"), 7);
  EXPECT_STREQ(field, "1234567");
  // Eight characters need nine bytes with the terminator, so the copy is refused and the earlier
  // text stays whole.
  EXPECT_EQ(mprStrcpy(field, sizeof field, "12345678"), -1);
  EXPECT_STREQ(field, "1234567");
}

TEST(kit_memory, PathAndUrlCodecs) {
  void *root = mprAlloc(nullptr, 8);
  struct {
    const char *in, *out;
  } paths[] = {{"/a/b/../c", "/a/c"}, {"/a//b/./", "/a/b/"}, {"/", "/"},
               {"/a/..", "/"},        {"/..", nullptr},      {"/a/../../b", nullptr}};
  for (auto &p : paths) {
    // A null answer marks a path that climbs above the root: in "/a/../../b" the first ".." uses
    // up "/a" and the second has nothing left to remove.
    char *n = mprNormalizePath(root, p.in);
    if (p.out)
      EXPECT_STREQ(n, p.out) << p.in;
    else
      EXPECT_EQ(n, nullptr) << p.in;
  }
  EXPECT_STREQ(mprUrlDecode(root, "a%20b+c"), "a b c");
  // An escape cut short fails the whole decoding, as does an encoded NUL, which would end the C
  // string early.
  EXPECT_EQ(mprUrlDecode(root, "bad%2"), nullptr);
  EXPECT_EQ(mprUrlDecode(root, "nul%00"), nullptr);
  EXPECT_STREQ(mprUrlEncode(root, "a b&c/"), "a+b%26c%2F");
  EXPECT_STREQ(mprEscapeHtml(root, "<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  MprUri *u = mprParseUri(root, "http://[::1]:8080/dir/file.html?x=1#top");
  EXPECT_STREQ(u->scheme, "http");
  EXPECT_STREQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 8080);
  EXPECT_STREQ(u->path, "/dir/file.html");
  EXPECT_STREQ(u->ext, "html");
  EXPECT_STREQ(u->query, "x=1");
  // The parser above kept the brackets of the host; formatting adds them to a bare address, whose
  // colons would otherwise run into the port.
  EXPECT_STREQ(mprFormatUri(root, "https", "::1", 8443, "/p", "q=2"), "https://[::1]:8443/p?q=2");
  mprFree(root);
}

TEST(kit_memory, ThreadsAllocateBelowASharedParentAndTheirOwn) {
  // Like connections below the service: each thread's contexts hang below
  // one shared block, and each thread fills and frees its own.
  void *shared = mprAlloc(nullptr, 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([shared] {
      void *keep = mprAlloc(shared, 16);
      for (int i = 0; i < 5000; i++) {
        void *conn = mprAlloc(shared, 64);
        void *req = mprAlloc(conn, 32);
        for (int k = 0; k < 4; k++)
          mprStrdup(req, "text");
        void *buf = mprRealloc(conn, mprAlloc(conn, 8), 4096);
        // The buffer is moved below keep before conn is freed, or it would go with conn.
        mprStealBlock(keep, buf);
        mprFree(conn);
        if (i % 100 == 99) {
          // In every 100th round: the conn tree is gone and buf is the one block below keep.
          EXPECT_EQ(mprGetChildCount(keep), 1);
        }
        mprFree(buf);
      }
      mprFree(keep);
    });
  for (auto &t : threads)
    t.join();
  // Each thread has freed its conn, buf and keep blocks, so a link lost or left behind between
  // threads would show here.
  EXPECT_EQ(mprGetChildCount(shared), 0);
  mprFree(shared);
}

} // namespace
