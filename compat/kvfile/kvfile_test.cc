/*
 * Checks the table reader against small files written to a temporary directory. One test feeds a
 * table that mixes good and bad lines and records what the two callbacks receive; the other checks
 * which file is read and what is printed on failure. The return value is either the count of bad
 * lines or -1 when there is no file to read.
 */
#include "quarn/kvfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "quarn/test_files_and_logs.h"

namespace {

TEST(KvFile, TrimsSkipsCommentsAndReportsBadLines) {
  quarn::test::TempDir dir("kvfile_test");
  std::string path = dir.path() + "/table";
  // The last line has no newline and must still be read.
  std::ofstream(path) << "# comment\n"
                         "\n"
                         "  a.b =  str:x y \r\n"
                         "no equals sign\n"
                         " = str:nameless\n"
                         "refused = bad\n"
                         "c=u8:1";
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<std::string> bad;
  int n = quarn::kvfile_read(
      path.c_str(),
      [&](std::string_view name, std::string_view value) {
        if (value == "bad") return false;
        got.emplace_back(name, value);
        return true;
      },
      [&](const std::string &line) { bad.push_back(line); });
  EXPECT_EQ(n, 3);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got, (std::vector<P>{{"a.b", "str:x y"}, {"c", "u8:1"}}));
  // Bad lines arrive untrimmed, so the leading space of " = str:nameless" is kept.
  EXPECT_EQ(bad, (std::vector<std::string>{"no equals sign", " = str:nameless", "refused = bad"}));
  std::string absent = dir.path() + "/absent";
  EXPECT_EQ(
      quarn::kvfile_read(absent.c_str(), [](std::string_view, std::string_view) { return true; }),
      -1);
}

// A stand-in's table: the file a seam names, else the fixed one; a named
// file that cannot be read says so, an absent fixed one is no table.
TEST(KvFile, FixedTableOrTheNamedOne) {
  quarn::test::TempDir dir("kvfile_test");
  std::string given = dir.path() + "/given", absent = dir.path() + "/absent";
  std::ofstream(given) << "a = 1\nbad\n";
  auto entry = [](std::string_view, std::string_view) { return true; };
  const std::string fixed = dir.path() + "/fixed-absent";
  testing::internal::CaptureStderr();
  // The fixed file does not exist, so the 1, for the line "bad", can come only from the given
  // file.
  EXPECT_EQ(quarn::kvfile_read_fixed(fixed.c_str(), given.c_str(), "tbl", entry), 1);
  EXPECT_EQ(quarn::kvfile_read_fixed(fixed.c_str(), absent.c_str(), "tbl", entry), -1);
  EXPECT_EQ(quarn::kvfile_read_fixed(fixed.c_str(), nullptr, "tbl", entry), -1);
  // One message for three calls: a null given name fails silently.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tbl: " + absent + ": cannot read\n");
}

} // namespace
