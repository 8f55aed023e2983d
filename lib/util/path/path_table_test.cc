/*
 * Checks the path table through its public functions, expanding the same table into rows so that
 * loops cover each entry. Literal paths and counts stand beside the loops, because rows taken from
 * the table would agree with a mistaken flag or default in it.
 */
#include "quarn/path_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarn/test_reset.h"

namespace {

struct Row {
  const char *name, *def;
  const char *(*get)();
  void (*set)(const char *);
  bool in_prefix, in_db;
};
const Row kRows[] = {
#define X(n, d, p, db) {#n, d, path_corvane_##n, path_set_corvane_##n, p != 0, db != 0},
    QUARN_PATH_TABLE(X)
#undef X
};

// The table is shared by the whole process, so it is reset on both sides of a test: no test sees
// or leaves a changed path.
class PathTable : public ::testing::Test {
protected:
  void SetUp() override { quarn_test_reset_all(); }
  void TearDown() override { quarn_test_reset_all(); }
};

TEST_F(PathTable, Defaults) {
  EXPECT_EQ(std::size(kRows), 94u);
  EXPECT_STREQ(path_corvane_prefix(), "/");
  EXPECT_STREQ(path_corvane_conf(), "/config/corvane.conf");
  EXPECT_STREQ(path_corvane_enable_compact_json(), "/var/etc/enable_compact_json");
  for (auto &r : kRows)
    EXPECT_STREQ(r.get(), r.def) << r.name;
}

TEST_F(PathTable, PrefixStartsFromDefaults) {
  // An explicit value must also be lost when the prefix is applied, since the new path is built
  // from the default.
  path_set_corvane_conf("/elsewhere.conf");
  path_set_prefix("/a");
  path_set_prefix("/x");
  EXPECT_STREQ(path_corvane_prefix(), "/x/");
  EXPECT_STREQ(path_corvane_db(), "/x/var/run/db/corvane.db");
  EXPECT_STREQ(path_corvane_conf(), "/x/config/corvane.conf");
  EXPECT_STREQ(path_corvane_event_script_dir(), "/var/run/scripts/event/");
  int kept = 0;
  for (auto &r : kRows) {
    if (r.in_prefix)
      EXPECT_EQ(std::string(r.get()), std::string("/x") + r.def) << r.name;
    else {
      EXPECT_STREQ(r.get(), r.def) << r.name;
      kept++;
    }
  }
  EXPECT_EQ(kept, 8);
  // An empty prefix composes the bare defaults, which undoes "/x".
  path_set_prefix("");
  for (auto &r : kRows)
    EXPECT_STREQ(r.get(), r.def) << r.name;
}

TEST_F(PathTable, DbFiles) {
  path_set_db_files("/x");
  EXPECT_STREQ(path_corvane_cdg_db(), "/x/var/run/db/cdg.db");
  EXPECT_STREQ(path_corvane_cdg_db_new(), "/x/var/run/db/cdg.db+");
  EXPECT_STREQ(path_corvane_enable_compact_json(), "/x/var/etc/enable_compact_json");
  EXPECT_STREQ(path_corvane_conf(), "/config/corvane.conf");
  int moved = 0;
  for (auto &r : kRows) {
    bool changed = strcmp(r.get(), r.def) != 0;
    // Fails for a row whose flag and place in kDbOrder disagree, in either direction.
    EXPECT_EQ(changed, r.in_db) << r.name;
    moved += changed;
  }
  EXPECT_EQ(moved, 16);
}

TEST_F(PathTable, SettersCopyCutAndKeepOldPointers) {
  const char *before = path_corvane_conf();
  std::string p = "/tmp/my.conf";
  path_set_corvane_conf(p.c_str());
  // Changing the caller's string after the call shows that the setter took a copy.
  p[1] = 'X';
  EXPECT_STREQ(path_corvane_conf(), "/tmp/my.conf");
  const char *mid = path_corvane_conf();
  // Replaces the entry again; both older pointers must still read as before.
  path_set_prefix("/r");
  EXPECT_STREQ(before, "/config/corvane.conf");
  EXPECT_STREQ(mid, "/tmp/my.conf");
  path_set_corvane_conf(std::string(2000, 'c').c_str());
  // The setter keeps 1024 characters, whereas a composed path is one shorter because its 1024-byte
  // buffer also holds the terminator.
  EXPECT_EQ(strlen(path_corvane_conf()), 1024u);
  path_set_prefix(std::string(2000, 'p').c_str());
  EXPECT_EQ(strlen(path_corvane_conf()), 1023u);
}

TEST_F(PathTable, LogicalRouterPaths) {
  char buf[128];
  struct {
    void (*fn)(const char *, char *, size_t);
    const char *want;
  } cases[] = {
      {path_lr_corvane_conf, "/config/lr/lr1/corvane.conf"},
      {path_lr_corvane_conf_new, "/config/lr/lr1/corvane.conf+"},
      {path_lr_corvane_old_conf, "/var/db/config/lr/lr1/corvane.conf"},
      {path_lr_log_commit, "/var/db/lr/lr1/commits"},
  };
  for (auto &c : cases) {
    c.fn("lr1", buf, sizeof buf);
    EXPECT_STREQ(buf, c.want);
  }
  strcpy(buf, "same");
  path_lr_corvane_conf(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "same");
  // Ten bytes leave room for nine characters and the terminator.
  path_lr_corvane_conf("lr1", buf, 10);
  EXPECT_STREQ(buf, "/config/l");
  // The router paths read the directory entries on each call, so a new prefix shows at once.
  path_set_prefix("/p");
  path_lr_log_commit("r", buf, sizeof buf);
  EXPECT_STREQ(buf, "/p/var/db/lr/r/commits");
}

} // namespace
