/*
 * Exercises the dbm calls from the outside, against real files, mappings, file locks and a second
 * process. The Plan tests feed settings through a shimmed sysctl and files under a temporary root,
 * then compare the computed address windows with a table. The other tests open databases and check
 * the results through the accessors, the raw header bytes, /proc/self/maps and the process-wide
 * table dbm_mmap_table with its end pointer dbm_mmap_top. That table and the cached settings
 * outlive a single call, so tests close what they open, and the Plan tests also reset the caches
 * before and after use. Steps that need another lock holder, or that would disturb the reserved
 * windows of this process, run in a forked child.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dbm_test_util.h"
#include "quarn/sysctl.h"
#include "quarn/test_reset.h"

using namespace dbm_test;

namespace {

// Protection of the mapping that holds address, from /proc/self/maps.
std::string perms_at(uintptr_t address) {
  // Each line begins with a half-open range and its protection, such as 90000000-bbbfe000 ---p.
  // The hex setting stays on the stream for both bounds, and reading lo stops at the dash, which
  // is then taken as a char.
  std::ifstream maps("/proc/self/maps");
  unsigned long lo, hi;
  char dash;
  std::string perms, rest;
  while (maps >> std::hex >> lo >> dash >> hi >> perms) {
    // The offset, inode and path are thrown away here, so that the next round starts at a new
    // range.
    std::getline(maps, rest);
    if (address >= lo && address < hi) return perms;
  }
  // An empty string means that nothing is mapped at the address, which differs from a reserved
  // window: that one is mapped and reads ---p.
  return "";
}

// One row of settings and the three addresses that must follow from them. The distance from base
// to schema is the room for the configuration database.
struct PlanCase {
  // Becomes part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  int compat;          // -1: no sysctl
  const char *model;   // nullptr: unreadable
  const char *maxsize; // content of /var/etc/max-db-size, nullptr: none
  const char *subs;    // content of /var/etc/subs-mgmt
  int ignore;
  uint32_t schema, end, base;
};

// A compat value of 1 moves all three addresses up by 0x40000000, and the large models get a lower
// schema address; the model is recognised inside a longer string too. A size is rounded up to
// whole pages and taken off the schema address: 100000000 is 0x5f5e100, rounded to 0x5f5f000, and
// 0xb99fe000 - 0x5f5f000 = 0xb3a9f000. The subs row yields 4096 + 4096 = 0x2000, hence 0xb99fc000.
// Without a usable size the base stays at its default.
const PlanCase kPlans[] = {
    {"native", -1, nullptr, nullptr, nullptr, 0, 0xb99fe000, 0xbbbfe000, 0x90000000},
    {"native_zero", 0, "qr-100", nullptr, nullptr, 0, 0xb99fe000, 0xbbbfe000, 0x90000000},
    {"native_large", 0, "big qs-8800 box", nullptr, nullptr, 0, 0xa96fe000, 0xabbfe000, 0x90000000},
    {"compat", 1, nullptr, nullptr, nullptr, 0, 0xf99fe000, 0xfbbfe000, 0xd0000000},
    {"compat_large", 1, "vqr", nullptr, nullptr, 0, 0xe96fe000, 0xebbfe000, 0xd0000000},
    {"max_size", -1, nullptr, "100000000\n", nullptr, 0, 0xb99fe000, 0xbbbfe000, 0xb3a9f000},
    {"max_size_ignored", -1, nullptr, "100000000\n", nullptr, 1, 0xb99fe000, 0xbbbfe000,
     0x90000000},
    {"max_size_unreadable", -1, nullptr, "x\n", nullptr, 0, 0xb99fe000, 0xbbbfe000, 0x90000000},
    {"subs", -1, nullptr, nullptr, "KVD 1 2\nSCRIPTRUN 4096 4096\n", 0, 0xb99fe000, 0xbbbfe000,
     0xb99fc000},
    {"subs_no_match", -1, nullptr, nullptr, "KVD 4096 4096\n", 0, 0xb99fe000, 0xbbbfe000,
     0x90000000},
    {"size_file_first", -1, nullptr, "8192", "SCRIPTRUN 4096 4096\n", 0, 0xb99fe000, 0xbbbfe000,
     0xb99fc000},
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

// The files and the root variable are in place before the first address is asked for, because the
// answers are worked out from them on demand.
TEST_P(Plan, Table) {
  const PlanCase &c = GetParam();
  quarn::test::TempDir root("dbmplan");
  Env env("QUARN_TEST_ROOT", root.path().c_str());
  std::string etc = root.path() + "/var/etc";
  ASSERT_EQ(system(("mkdir -p " + etc).c_str()), 0);
  if (c.maxsize) write_file(etc + "/max-db-size", c.maxsize);
  if (c.subs) write_file(etc + "/subs-mgmt", c.subs);
  // Both resets come before the shim values are set: the first would wipe them, and the second
  // drops answers cached by an earlier test.
  sysctl_shim_reset();
  quarn_test_reset_all();
  if (c.compat >= 0) sysctl_shim_set_int("kern.iscompat32", c.compat);
  if (c.model) sysctl_shim_set_str("hw.product.model", c.model);
  dbm_set_ignore_cfg_size(c.ignore);
  // These are EXPECT checks, so a mismatch still reaches the cleanup below and does not leak this
  // row's settings into the next one.
  EXPECT_EQ(dbm_schema_address(), c.schema);
  EXPECT_EQ(dbm_max_address(), c.end);
  EXPECT_EQ(dbm_compat_address(), c.base);
  EXPECT_EQ(dbm_config_db_size(), c.schema - c.base);
  dbm_set_ignore_cfg_size(0);
  sysctl_shim_reset();
  quarn_test_reset_all();
}

// The lambda names each instance after its row, so a failure shows as the case name instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Dbm, Plan, ::testing::ValuesIn(kPlans),
                         [](const auto &i) { return std::string(i.param.name); });

// The three calls run without a reset in between. A failed read leaves the default in force for
// that call alone, while the first model that is read sticks until quarn_test_reset_all().
TEST(DbmPlan, ModelAnswerIsCachedOnlyWhenRead) {
  sysctl_shim_reset();
  quarn_test_reset_all();
  EXPECT_EQ(dbm_schema_address(), 0xb99fe000u); // unreadable: asked again
  sysctl_shim_set_str("hw.product.model", "qr-9600");
  EXPECT_EQ(dbm_schema_address(), 0xa96fe000u);
  sysctl_shim_set_str("hw.product.model", "other");
  EXPECT_EQ(dbm_schema_address(), 0xa96fe000u); // cached
  sysctl_shim_reset();
  quarn_test_reset_all();
}

TEST(DbmPlan, WindowsReservedBeforeMain) {
  if (getenv("QUARN_DB_NORESERVE")) GTEST_SKIP() << "no reservation in this run";
  std::string maps = quarn::test::slurp("/proc/self/maps");
  // Both windows, one after the other: the kernel shows them as one area.
  EXPECT_NE(maps.find("90000000-bbbfe000 ---p"), std::string::npos) << maps;
}

// After the release (as before starting an interpreter) the windows are
// free address space; an open at the configuration base reserves its window
// again first.
TEST(DbmPlan, ReleaseAndReserveAgainOnOpen) {
  // With this variable set the process starts without the windows, so there is nothing to release.
  if (getenv("QUARN_DB_NORESERVE")) GTEST_SKIP() << "no reservation in this run";
  quarn::test::TempDir dir("dbmrel");
  std::string f = dir.path() + "/a.db";
  // The statement runs in a child process, so giving up the windows there leaves the parent's
  // reservation alone. Each check exits with its own code, which tells from the exit status which
  // step failed.
  EXPECT_EXIT(
      {
        dbm_release_reserved_space();
        if (perms_at(0xb99fe000) != "" || perms_at(0x90000000) != "") _exit(1);
        uint32_t opt = DBMF_CREATE | DBMF_WRITE;
        dbm_t db = dbm_open(f.c_str(), reinterpret_cast<void *>(0x90000000ul), 1444, 0, &opt);
        if (db != reinterpret_cast<void *>(0x90000000ul)) _exit(2);
        if (perms_at(0x90000000) != "rw-s" || perms_at(0x90002000) != "---p") _exit(3);
        if (dbm_max_size(db) != 0x299fe000u) _exit(4);
        dbm_close(db);
        _exit(perms_at(0x90000000) == "---p" ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// The first two values go into dbm_open; the last two are the file size and the used top expected
// in the control block.
struct SizeCase {
  uint32_t header, size, dm_size, dm_top;
};

TEST_F(DbmFixture, CreateSizes) {
  // The top is 5464 bytes of control block plus the caller's header, rounded up to a page: 5464 +
  // 1444 = 6908 gives 8192, and 5464 + 3000 = 8464 gives 12288. A larger request is rounded up by
  // itself, as 10000 to 12288. A request of 4000, below the top, still ends one page above it:
  // 8192 + 4096 = 12288.
  const SizeCase cases[] = {
      {1444, 0, 8192, 8192}, {1444, 10000, 12288, 8192},  {1444, 4000, 12288, 8192},
      {0, 0, 8192, 8192},    {3000, 20000, 20480, 12288},
  };
  int i = 0;
  for (const SizeCase &c : cases) {
    std::string f = file("s" + std::to_string(i++));
    uint32_t opt = DBMF_CREATE | DBMF_WRITE | DBMF_FIXED;
    dbm_t db = dbm_open(f.c_str(), slot(0), c.header, c.size, &opt);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(opt & DBMF_CREATED);
    EXPECT_EQ(dbm_size(db), c.dm_size) << c.size;
    EXPECT_EQ(dbm_get_top(db), c.dm_top) << c.size;
    EXPECT_EQ(file_size(f), c.dm_size);
    const unsigned char *b = static_cast<unsigned char *>(db);
    EXPECT_EQ(b[0], 0x1e);
    EXPECT_EQ(b[1], 0x1c);
    // The minor version is a 16-bit number with its low byte first.
    EXPECT_EQ(b[2] | b[3] << 8, 1);
    EXPECT_EQ(rd32(b, DM_OFF_HEADER_SIZE), c.header);
    EXPECT_EQ(rd32(b, DM_OFF_FLAGS), DM_INITIALISED);
    EXPECT_EQ(rd32(b, DM_OFF_PAGE_FREE), DM_NONE);
    EXPECT_EQ(rd32(b, DM_OFF_ODD_FREE + 12), DM_NONE);
    // The caller's header begins directly behind the control block, whatever its size.
    EXPECT_EQ(dbm_header(db), static_cast<char *>(db) + 5464);
    dbm_close(db);
  }
  // An existing 16384-byte file opened with size 8192 is mapped whole.
  std::string f = file("big");
  uint32_t opt = DBMF_CREATE | DBMF_WRITE | DBMF_FIXED;
  dbm_t db = dbm_open(f.c_str(), slot(0), 1444, 16384, &opt);
  ASSERT_NE(db, nullptr);
  dbm_close(db);
  // The options word is also an output, so it is set afresh before the call; otherwise the
  // DBMF_CREATED left by the first open could be mistaken for a result of this one.
  opt = DBMF_WRITE | DBMF_FIXED;
  db = dbm_open(f.c_str(), slot(0), 1444, 8192, &opt);
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(opt & DBMF_CREATED);
  // The bit comes back although this open did not pass DBMF_LOCK.
  EXPECT_TRUE(opt & DBMF_LOCK_DONE);
  EXPECT_EQ(dbm_mmap_top[-1].dmm_size, 16384u);
  dbm_close(db);
}

TEST_F(DbmFixture, CreatorIsWhatLineAndReadBack) {
  std::string f = file("c");
  dbm_t db = create(f);
  const char *creator = static_cast<char *>(db) + DM_OFF_CREATOR;
  EXPECT_EQ(std::string(creator).find("@(#)"), std::string::npos);
  EXPECT_NE(std::string(creator).find("SCRIPTRUN"), std::string::npos) << creator;
  dbm_close(db);
  char buf[300];
  EXPECT_EQ(dbm_get_creator(buf, sizeof buf, f.c_str()), 1); // not the daemon's
  // The creator is overwritten through a plain descriptor while no database is open. The 14 bytes
  // are 13 characters and the terminating zero, which cuts off whatever the older, longer text
  // left behind.
  int fd = open(f.c_str(), O_RDWR);
  ASSERT_EQ(pwrite(fd, "KVD release 9", 14, DM_OFF_CREATOR), 14);
  close(fd);
  // A buffer of 8 takes seven characters and the terminator, so the text is cut to "KVD rel" and
  // the call still reports success.
  EXPECT_EQ(dbm_get_creator(buf, 8, f.c_str()), 0);
  EXPECT_STREQ(buf, "KVD rel");
  // A file that does not exist gives the same 1 as a file created by another program.
  EXPECT_EQ(dbm_get_creator(buf, sizeof buf, (f + "-none").c_str()), 1);
}

struct CheckCase {
  // Also serves as the file name, so each case works on a file of its own.
  const char *name;
  // Receives the mapped database, so its changes reach the file through the mapping before the
  // close.
  std::function<void(unsigned char *)> damage;
  uint32_t opts;
  uint32_t grow; // bytes appended to the file
  // The log text to look for, with %F standing for the path that is known only at run time;
  // nullptr means that the open must succeed.
  const char *expect;
};

// Each file is damaged, closed and opened again. Cases with two faults at once fix the order of
// the checks: byte order comes before the major version, and the minor version before the size. In
// the size message the expected figure is the real file length, 16384 + 4096 = 0x5000, and the
// other is the 0x4000 in the header. In the extent case, writing 0x50 to the second byte turns the
// top into 0x5000, beyond the size of 0x4000.
TEST_F(DbmFixture, HeaderChecksInOrder) {
  const CheckCase cases[] = {
      {"endian", [](unsigned char *b) { b[0] = 0x1f; }, 0, 0,
       "UI_DBASE_MISMATCH_ENDIAN: Database header endian-ness mismatch for file '%F': "
       "expecting 0x1e, got 0x1f"},
      {"endian_before_major",
       [](unsigned char *b) {
         b[0] = 0;
         b[1] = 3;
       },
       0, 0,
       "UI_DBASE_MISMATCH_ENDIAN: Database header endian-ness mismatch for file '%F': "
       "expecting 0x1e, got 0"},
      {"major", [](unsigned char *b) { b[1] = 0x1b; }, 0, 0,
       "UI_DBASE_MISMATCH_MAJOR: Database header major version number mismatch for file '%F': "
       "expecting 0x1c, got 0x1b"},
      {"minor", [](unsigned char *b) { b[2] = 2; }, 0, 0,
       "UI_DBASE_MISMATCH_MINOR: Database header minor version number mismatch for file '%F': "
       "expecting 0x1, got 0x2"},
      {"any_minor", [](unsigned char *b) { b[2] = 2; }, DBMF_ANY_MINOR, 0, nullptr},
      {"sequence", [](unsigned char *b) { b[DM_OFF_SEQUENCE] ^= 1; }, DBMF_CHECK_SEQUENCE, 0,
       "UI_DBASE_MISMATCH_SEQUENCE: Database header sequence numbers mismatch for file\n"
       "         '%F'. If a package has just been"},
      {"sequence_unchecked", [](unsigned char *b) { b[DM_OFF_SEQUENCE] ^= 1; }, 0, 0, nullptr},
      {"size", [](unsigned char *) {}, 0, 4096,
       "UI_DBASE_MISMATCH_SIZE: Database header size mismatch for file '%F': expecting 0x5000, "
       "got 0x4000"},
      {"minor_before_size", [](unsigned char *b) { b[2] = 7; }, 0, 4096, "UI_DBASE_MISMATCH_MINOR"},
      {"extent", [](unsigned char *b) { b[DM_OFF_TOP + 1] = 0x50; }, 0, 0,
       "UI_DBASE_MISMATCH_EXTENT: Database header extent mismatch for file '%F': expecting "
       "0x4000, got 0x5000"},
  };
  for (const CheckCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = file(c.name);
    dbm_t db = create(f, 16384);
    c.damage(static_cast<unsigned char *>(db));
    dbm_close(db);
    if (c.grow) {
      ASSERT_EQ(truncate(f.c_str(), 16384 + c.grow), 0);
    }
    // Contents and table end are recorded before the open, so that a refused open can be shown to
    // leave both as they were.
    std::string before = quarn::test::slurp(f);
    dbm_mmap_t *top = dbm_mmap_top;
    quarn::test::LogCapture log;
    // The handler is replaced only around this one open and put back before any check.
    malloc_error_func_t old = malloc_error_func_set(nullptr);
    uint32_t opt = DBMF_WRITE | DBMF_FIXED | c.opts;
    db = dbm_open(f.c_str(), slot(0), 1444, 0, &opt);
    malloc_error_func_set(old);
    if (!c.expect) {
      EXPECT_NE(db, nullptr);
      if (db) dbm_close(db);
      continue;
    }
    EXPECT_EQ(db, nullptr);
    std::string want = c.expect;
    size_t at = want.find("%F");
    if (at != std::string::npos) want.replace(at, 2, f);
    EXPECT_TRUE(logged(log, want));
    EXPECT_EQ(top, dbm_mmap_top);
    EXPECT_EQ(quarn::test::slurp(f), before); // nothing written
    // Without an options word the checks fail silently.
    db = dbm_open(f.c_str(), slot(0), 1444, 0, nullptr);
    // Without an options word nobody asks for the sequence check, and a different minor version
    // alone may pass too. The case minor_before_size must still fail, because its size is wrong as
    // well.
    EXPECT_TRUE(db == nullptr || std::string(c.name) == "minor" ||
                std::string(c.name) == "sequence");
    if (db) dbm_close(db);
  }
}

TEST_F(DbmFixture, SlotSearch) {
  quarn::test::LogCapture log;
  std::string a = file("a");
  dbm_t db = create(a);
  uint32_t opt = DBMF_WRITE;
  // The second open of a file fails even though it asks for no address; one file may occupy only
  // one entry.
  EXPECT_EQ(dbm_open(a.c_str(), nullptr, 1444, 0, &opt), nullptr);
  EXPECT_TRUE(logged(log, "UI_DBASE_OPEN_ALREADY: Database open failed for file '" + a +
                              "': already open"));
  dbm_t dbs[DBM_MMAP_TABLE_SIZE] = {db};
  for (int i = 1; i < DBM_MMAP_TABLE_SIZE; i++) {
    // Set again in every round because dbm_open writes its result bits into the same word.
    opt = DBMF_CREATE | DBMF_WRITE;
    dbs[i] = dbm_open(file("n" + std::to_string(i)).c_str(), nullptr, 1444, 0, &opt);
    ASSERT_NE(dbs[i], nullptr) << i;
  }
  opt = DBMF_CREATE | DBMF_WRITE;
  std::string extra = file("extra");
  EXPECT_EQ(dbm_open(extra.c_str(), nullptr, 1444, 0, &opt), nullptr);
  EXPECT_TRUE(logged(log, "UI_DBASE_OPEN_FULL: Database open failed for '" + extra +
                              "': no empty table slot found"));
  // The top may equal the end of the table: it points one past the last entry in use.
  EXPECT_EQ(dbm_mmap_top, dbm_mmap_table + DBM_MMAP_TABLE_SIZE);
  // A freed entry below the top is used again; the top only drops from the end.
  dbm_close(dbs[3]);
  EXPECT_EQ(dbm_mmap_top, dbm_mmap_table + DBM_MMAP_TABLE_SIZE);
  dbs[3] = dbm_open(extra.c_str(), nullptr, 1444, 0, &opt);
  ASSERT_NE(dbs[3], nullptr);
  // Entries were filled in order, so dbs[3] sits in entry 3, and the new file must show up there.
  EXPECT_STREQ(dbm_mmap_table[3].dmm_file_name, extra.c_str());
  // Closing from the last entry down lets the top fall with every close until the table is empty.
  for (int i = DBM_MMAP_TABLE_SIZE; i-- > 0;)
    dbm_close(dbs[i]);
  EXPECT_EQ(dbm_mmap_top, dbm_mmap_table);
}

TEST_F(DbmFixture, AccessorsOfUnknownHandles) {
  // The address of a local variable stands in for a handle that is in no table entry.
  int x;
  EXPECT_EQ(dbm_lock_depth(&x), -1);
  EXPECT_EQ(dbm_filename(nullptr), nullptr);
  EXPECT_EQ(dbm_fd(nullptr), -1);
  EXPECT_EQ(dbm_max_size(&x), 0u);
  EXPECT_EQ(dbm_is_readonly(&x), 0);
  EXPECT_EQ(dbm_lock_attempt_readonly(&x), 0);
  // Locking is the exception: the queries return a neutral value for an unknown handle, but
  // dbm_lock ends the process, since going on would mean working without the lock.
  EXPECT_DEATH(dbm_lock(&x), "dbm: lock: mmap: dbm not found");
  quarn::test::LogCapture log;
  dbm_close(&x);
  EXPECT_EQ(dbm_mmap(&x, 4096), nullptr);
  EXPECT_TRUE(logged(log, "UI_DBASE_NOT_FOUND: Database entry not found for address"));
}

// Two databases share one address, the newer mapped over the older. Memory access then reaches the
// newer one, while dbm_filename, searching by address, finds the older entry first. Closing takes
// away the newer one and must bring the older contents back at the same place.
TEST_F(DbmFixture, StackedOpenGivesTheAddressBack) {
  std::string a = file("a"), b = file("b");
  dbm_t older = create(a);
  strcpy(static_cast<char *>(dbm_header(older)), "older");
  uint32_t opt = DBMF_CREATE | DBMF_WRITE | DBMF_FIXED;
  dbm_t newer = dbm_open(b.c_str(), slot(0), 1444, 0, &opt);
  ASSERT_EQ(newer, older);
  EXPECT_TRUE(dbm_mmap_top[-1].dmm_flags & DMM_STACKED);
  EXPECT_STREQ(dbm_filename(newer), a.c_str()); // the scan runs from the first entry
  EXPECT_STREQ(static_cast<char *>(dbm_header(newer)), "");
  dbm_close(newer);
  ASSERT_STREQ(static_cast<char *>(dbm_header(older)), "older");
  EXPECT_EQ(dbm_vmbase_lookup(older), reinterpret_cast<uintptr_t>(older));
  dbm_close(older);
  EXPECT_EQ(dbm_vmbase_lookup(older), 0u);
}

TEST_F(DbmFixture, NestedLockTakesTheFileLockOnce) {
  std::string a = file("a");
  dbm_t db = create(a);
  for (int i = 0; i < 3; i++)
    dbm_lock(db);
  EXPECT_EQ(dbm_lock_depth(db), 3);
  // An flock belongs to the open file description, so a second open in the same process competes
  // with the database's own descriptor just as another process would.
  int other = open(a.c_str(), O_RDONLY);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  dbm_unlock(db);
  dbm_unlock(db);
  // Two of three unlocks leave a depth of 1, so the file lock must still be held; only the third
  // gives it up.
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  dbm_unlock(db);
  EXPECT_EQ(dbm_lock_depth(db), 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(dbm_lock_attempt_readonly(db), 0); // held by the other descriptor
  flock(other, LOCK_UN);
  // This lock really holds the file but is not counted in the depth, so it has its own release
  // call, dbm_unlock_readonly.
  EXPECT_EQ(dbm_lock_attempt_readonly(db), 1);
  EXPECT_EQ(dbm_lock_depth(db), 0);
  dbm_unlock_readonly(db);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  dbm_close(db);
}

// A child holds the file lock for a while; the parent's initial lock waits.
TEST_F(DbmFixture, InitialLock) {
  std::string a = file("a");
  dbm_close(create(a));
  // The wait must happen with and without DBMF_NONBLOCK: the flag does not turn a busy lock into a
  // failed open.
  for (uint32_t extra : {(uint32_t)DBMF_NONBLOCK, 0u}) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(a.c_str(), O_RDWR);
      flock(fd, LOCK_EX);
      char c = 1;
      (void)!write(go[1], &c, 1);
      usleep(700 * 1000);
      // Process exit closes the descriptor and with it drops the lock. _exit also skips the exit
      // handlers copied from the parent.
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(go[0], &c, 1), 1);
    auto t0 = std::chrono::steady_clock::now();
    uint32_t opt = DBMF_WRITE | DBMF_LOCK | DBMF_FIXED | extra;
    dbm_t db = dbm_open(a.c_str(), slot(0), 1444, 0, &opt);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(opt & DBMF_LOCK_DONE);
    // The child sleeps 0.7 seconds after its signal; the lower bound leaves slack for a parent
    // that is scheduled late.
    EXPECT_GT(waited, 0.4);
    int other = open(a.c_str(), O_RDONLY);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0); // released before return
    close(other);
    dbm_close(db);
    waitpid(pid, nullptr, 0);
    close(go[0]);
    close(go[1]);
  }
}

// Another process grows the file; the next lock here remaps to the new size.
TEST_F(DbmFixture, RemapAfterAnotherProcessGrew) {
  std::string a = file("a");
  dbm_t db = create(a);
  uint32_t off_in_child = 0;
  int res[2];
  ASSERT_EQ(pipe(res), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // A fresh open of its own (own descriptor and lock), at its own address.
    dbm_close(db);
    uint32_t opt = DBMF_WRITE | DBMF_FIXED;
    dbm_t mine = dbm_open(a.c_str(), slot(1), 1444, 0, &opt);
    if (!mine) _exit(1);
    dbm_lock(mine);
    // The request does not fit into the first step: 8192 + 600000 is more than 0x80000 (524288),
    // so the file goes to two steps, 1048576 bytes.
    char *p = static_cast<char *>(dbm_malloc(mine, 600000));
    if (!p) _exit(2);
    strcpy(p, "grown by child");
    // An offset is passed back rather than a pointer, because the two processes map the file at
    // different addresses.
    uint32_t off = (uint32_t)(p - static_cast<char *>(mine));
    dbm_unlock(mine);
    (void)!write(res[1], &off, 4);
    _exit(0);
  }
  ASSERT_EQ(read(res[0], &off_in_child, 4), 4);
  int st;
  waitpid(pid, &st, 0);
  ASSERT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(dbm_size(db), 1048576u); // the shared control block says so
  // The table entry is private to this process and still describes the old mapping, so the grown
  // part may not be touched before the lock call below has remapped it.
  EXPECT_EQ(dbm_mmap_top[-1].dmm_size, 8192u);
  dbm_lock(db);
  EXPECT_EQ(dbm_mmap_top[-1].dmm_size, 1048576u);
  EXPECT_STREQ(static_cast<char *>(db) + off_in_child, "grown by child");
  EXPECT_EQ(dbm_vmbase_lookup(static_cast<char *>(db) + off_in_child),
            reinterpret_cast<uintptr_t>(db));
  dbm_unlock(db);
  dbm_close(db);
  close(res[0]);
  close(res[1]);
}

TEST_F(DbmFixture, GrowthSteps) {
  std::string a = file("a");
  dbm_t db = create(a);
  ASSERT_EQ(dbm_get_top(db), 8192u);
  // The file grows in steps of 0x80000 bytes.
  EXPECT_EQ(dbm_mmap(db, 4096), static_cast<char *>(db) + 8192);
  EXPECT_EQ(dbm_size(db), 0x80000u);
  EXPECT_EQ(file_size(a), 0x80000);
  // Within the file only the top moves.
  EXPECT_EQ(dbm_mmap(db, 0x80000 - 12288), static_cast<char *>(db) + 12288);
  EXPECT_EQ(dbm_get_top(db), 0x80000u);
  EXPECT_EQ(file_size(a), 0x80000);
  {
    quarn::test::LogCapture log;
    // The sum of top and request must be a whole number of pages. The refusal leaves the top
    // alone, which is why the next call still gets offset 0x80000.
    EXPECT_EQ(dbm_mmap(db, 100), nullptr);
    EXPECT_TRUE(logged(log, "UI_DBASE_EXTEND_INVALID: Database size 0x80064 (0x80000+0x64) "
                            "would not be a multiple of pagesize(0x1000) for file '" +
                                a + "'"));
  }
  char *p = static_cast<char *>(dbm_mmap(db, 4096));
  ASSERT_EQ(p, static_cast<char *>(db) + 0x80000);
  // Touching the last byte of the page would kill the process if either the mapping or the file
  // had stayed short.
  p[4095] = 1; // the new space is mapped and backed by the file
  EXPECT_EQ(file_size(a), 0x100000);
  EXPECT_EQ(dbm_mmap_top[-1].dmm_size, 0x100000u);
  dbm_close(db);
}

// The configuration window bounds a database there: growth that would reach
// its size fails, marks the file and leaves it usable.
TEST_F(DbmFixture, GrowthLimitOfTheWindow) {
  if (getenv("QUARN_DB_NORESERVE")) GTEST_SKIP() << "no windows in this run";
  quarn::test::TempDir root("dbmroot");
  Env env("QUARN_TEST_ROOT", root.path().c_str());
  ASSERT_EQ(system(("mkdir -p " + root.path() + "/var/etc").c_str()), 0);
  // One megabyte puts the base 0x100000 below the schema address, so the window has room for
  // exactly two growth steps. The file must exist before dbm_compat_address() is called.
  write_file(root.path() + "/var/etc/max-db-size", "1048576");
  std::string a = file("a");
  uint32_t opt = DBMF_CREATE | DBMF_WRITE;
  dbm_t db =
      dbm_open(a.c_str(), reinterpret_cast<void *>((uintptr_t)dbm_compat_address()), 1444, 0, &opt);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dbm_max_size(db), 0x100000u);
  // Moves the top from 8192 to exactly 0x80000, using up the first step.
  EXPECT_NE(dbm_mmap(db, 0x80000 - 8192), nullptr);
  quarn::test::LogCapture log;
  // Only one page is wanted, but the file would grow by a whole step to 0x100000. That equals the
  // limit, and reaching it already counts as too large.
  EXPECT_EQ(dbm_mmap(db, 4096), nullptr);
  EXPECT_TRUE(logged(log, "UI_DBASE_EXTEND_FAILED: Unable to extend configuration database "
                          "file '" +
                              a + "' to size 0x100000: size exceeds limit"));
  EXPECT_TRUE(rd32(db, DM_OFF_FLAGS) & DM_EXTEND_FAILED);
  EXPECT_EQ(file_size(a), 0x80000);
  EXPECT_EQ(dbm_get_top(db), 0x80000u);
  // Cleared first, so that ENOMEM can only come from the allocation that follows.
  errno = 0;
  EXPECT_EQ(dbm_malloc(db, 10), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  // Kept as a number, since the handle is no longer valid after the close.
  uintptr_t base = reinterpret_cast<uintptr_t>(db);
  dbm_close(db);
  // The window is reserved again where the database was.
  EXPECT_EQ(perms_at(base), "---p");
}

TEST_F(DbmFixture, ReadOnlyAndAnonymous) {
  std::string a = file("a");
  dbm_close(create(a));
  // Without DBMF_WRITE the database is opened read-only, and locking it leaves the depth at zero.
  uint32_t opt = 0;
  dbm_t db = dbm_open(a.c_str(), nullptr, 1444, 0, &opt);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dbm_is_readonly(db), 1);
  dbm_lock(db); // never takes the lock
  EXPECT_EQ(dbm_lock_depth(db), 0);
  dbm_unlock(db);
  dbm_close(db);
  opt = DBMF_ANONYMOUS | DBMF_WRITE | DBMF_POOL;
  db = dbm_open("anon", nullptr, 0, 40000, &opt);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(opt & DBMF_CREATED);
  EXPECT_EQ(dbm_is_anonymous(db), 1);
  EXPECT_EQ(dbm_is_pool(db), 1);
  EXPECT_EQ(dbm_fd(db), -1);
  // The 40000 bytes are rounded up to ten pages.
  EXPECT_EQ(dbm_size(db), 40960u);
  // The base is page aligned, which leaves its lowest bit free to carry the pool mark; a caller
  // has to mask it off to get the address.
  EXPECT_EQ(dbm_vmbase_lookup(static_cast<char *>(db) + 8192),
            reinterpret_cast<uintptr_t>(db) + 1); // the pool bit
  // The control block takes the first 8192 bytes, and 8192 + 32768 = 40960 uses the pool up
  // exactly.
  EXPECT_EQ(dbm_mmap(db, 32768), static_cast<char *>(db) + 8192);
  EXPECT_EQ(dbm_mmap(db, 4096), nullptr); // a pool never grows
  dbm_close(db);
}

} // namespace
