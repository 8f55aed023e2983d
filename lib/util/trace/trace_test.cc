/*
 * Tests the tracing library against real files in a temporary directory: opening, flags and
 * prefixes, line cutting, rotation, compression, filtering, the memory ring and the debug printer.
 * Cases built on the Trace fixture share its path setup, turn the time stamp off where exact text
 * matters, and flush or close before they read a finished file back. Line lengths are chosen so
 * that the byte count kept in the handle decides where a rotation falls. Compression runs in a
 * detached process, so those cases poll for its result.
 */
#include "quarn/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/logging.h"
#include "quarn/test_files_and_logs.h"

namespace fs = std::filesystem;

namespace {

using quarn::test::full_match;
using quarn::test::slurp;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    v.push_back(l);
  return v;
}

std::set<std::string> names(const std::string &dir) {
  std::set<std::string> s;
  for (auto &e : fs::directory_iterator(dir))
    s.insert(e.path().filename());
  return s;
}

class Trace : public ::testing::Test {
protected:
  void SetUp() override { path_ = dir_ + "/t.log"; }
  // Waits (bounded) until the detached compressor has produced path.0.gz.
  bool wait_gz(const std::string &p) {
    // 500 tries 10 ms apart give about five seconds. Both conditions are needed, because gzip
    // creates the .gz file before it removes the source.
    for (int i = 0; i < 500; i++) {
      if (!fs::exists(p + ".0") && fs::exists(p + ".0.gz")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // tmp_ must be declared before dir_, since members are initialized in declaration order and dir_
  // reads tmp_.path().
  quarn::test::TempDir tmp_{"tracetest"};
  std::string dir_ = tmp_.path(), path_;
};

TEST_F(Trace, OpenCreatesFileAndRefusesDirectoriesAndLinks) {
  // With the umask at 0 the requested mode 0666 shows up on disk unchanged.
  mode_t old = umask(0);
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 1000, 3);
  umask(old);
  ASSERT_NE(h, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_GE(trace_fileno(h), 0);
  EXPECT_EQ(trace_fileptr(h), h->tf_stream);
  trace_file_close(h);

  // A refused path with a null handle gives null: the directory and the link both fail the S_ISREG
  // test on lstat(), even though the link points to a regular file.
  EXPECT_EQ(trace_file_open(nullptr, dir_.c_str(), 1000, 3), nullptr);
  fs::create_symlink(path_, dir_ + "/link");
  EXPECT_EQ(trace_file_open(nullptr, (dir_ + "/link").c_str(), 1000, 3), nullptr);
  EXPECT_EQ(trace_file_open(nullptr, nullptr, 1000, 3), nullptr);

  // Reopening an existing file counts its size and keeps appending.
  { std::ofstream(path_) << "12345"; }
  h = trace_file_open(nullptr, path_.c_str(), 1000, 3);
  EXPECT_EQ(h->tf_size, 5u);
  trace_file_close(h);
}

TEST_F(Trace, FlagsAndPrefix) {
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 100000, 3);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(trace_flag_is_set(h, TRACE_ALL), 1);
  EXPECT_EQ(trace_flags_are_set(h), 0);
  trace(h, TRACE_FLAG(3), "off");
  trace_flag_set(h, TRACE_FLAG(3));
  EXPECT_EQ(h->tf_flags, 1u << 3);
  trace_flag_set(h, TRACE_FLAG(35)); // numbers are taken modulo 32
  EXPECT_EQ(trace_flag_is_set(h, TRACE_FLAG(3)), 1);
  trace(h, TRACE_FLAG(3), "plain %d", 1);
  trace_aux_flags_set(h, TRACE_AUX_USEC);
  trace(h, TRACE_FLAG(3), "usec");
  // Setting replaces the whole word. If the bits were added, TRACE_AUX_USEC would still be there
  // and win, giving six digits instead of three.
  trace_aux_flags_set(h, TRACE_AUX_MSEC);
  trace(h, TRACE_ALL, "msec");
  trace_aux_flags_set(h, TRACE_AUX_NOTIME | TRACE_AUX_USEC);
  trace(h, TRACE_FLAG(3), "bare");
  trace_aux_flags_clear(h, TRACE_AUX_NOTIME);
  EXPECT_EQ(h->tf_aux_flags, (uint32_t)TRACE_AUX_USEC);
  trace_flag_clear(h, TRACE_ALL);
  EXPECT_EQ(trace_flags_are_set(h), 0);
  trace_file_flush(h);
  auto l = lines_of(slurp(path_));
  ASSERT_EQ(l.size(), 4u);
  const std::string stamp = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_TRUE(full_match(l[0], stamp + " plain 1")) << l[0];
  EXPECT_TRUE(full_match(l[1], stamp + "\\.[0-9]{6} usec")) << l[1];
  EXPECT_TRUE(full_match(l[2], stamp + "\\.[0-9]{3} msec")) << l[2];
  EXPECT_EQ(l[3], "bare");
  trace_file_close(h);
}

TEST_F(Trace, LineIsCutToFillTheBufferExactly) {
  // 64 is the smallest size accepted, and buf below must match it, because the formatter takes its
  // limit from this setting. The old size is put back at the end for other tests.
  int old = trace_buf_resize(64);
  trace_file_t *h = trace_memory_open(nullptr);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  char buf[64];
  int len = 0;
  std::string big(200, 'x');
  auto fmt = [&](const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    trace_format_msg_r(h, buf, &len, f, ap);
    va_end(ap);
  };
  fmt("%s", big.c_str());
  EXPECT_EQ(strlen(buf), 63u); // 62 characters, newline, NUL: 64 bytes
  EXPECT_EQ(buf[62], '\n');
  EXPECT_EQ(len, 64);
  fmt("ab");
  EXPECT_STREQ(buf, "ab\n");
  EXPECT_EQ(len, 4);
  // With the stamp back on, the message is cut further so that prefix and message still add up to
  // 62 characters.
  trace_aux_flags_set(h, 0);
  fmt("%s", big.c_str());
  EXPECT_EQ(strlen(buf), 63u);
  trace_file_close(h);
  trace_buf_resize(old);
}

TEST_F(Trace, RotationWritesMarkerAndKeepsGenerations) {
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 1000, 3);
  ASSERT_NE(h, nullptr);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME | TRACE_AUX_NOCOMPRESS);
  std::string body(90, 'b');
  // A line is 2 + 90 characters plus newline and NUL, 94 in all. Ten make 940, still under 1000,
  // so the next line is the one that rotates.
  for (int i = 0; i < 10; i++)
    trace(h, TRACE_ALL, "%d %s", i, body.c_str());         // 10 x 94
  trace(h, TRACE_ALL, "%s", std::string(60, 'o').c_str()); // 940 + 62 > 1000
  trace_file_flush(h);
  EXPECT_EQ(names(dir_), (std::set<std::string>{"t.log", "t.log.0"}));
  auto old = lines_of(slurp(path_ + ".0"));
  ASSERT_EQ(old.size(), 11u);
  EXPECT_EQ(old.back(), "Rotating trace files");
  EXPECT_EQ(slurp(path_), std::string(60, 'o') + "\n");
  EXPECT_EQ(h->tf_size, 62u);
  trace_file_close(h);
}

TEST_F(Trace, SingleFileStaysWithinItsLimit) {
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 200, 1);
  ASSERT_NE(h, nullptr);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  for (int i = 0; i < 50; i++)
    trace(h, TRACE_ALL, "line %02d", i); // 9 bytes counted each
  trace_file_flush(h);
  EXPECT_EQ(names(dir_), (std::set<std::string>{"t.log"}));
  EXPECT_LE(fs::file_size(path_), 200u);
  auto l = lines_of(slurp(path_));
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "line 49");
  trace_file_close(h);
}

TEST_F(Trace, BufferedStreamWritesOnFlush) {
  static char area[4096];
  trace_file_t *h = trace_file_open_buffered(nullptr, path_.c_str(), 100000, 3, area, sizeof area);
  ASSERT_NE(h, nullptr);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  trace(h, TRACE_ALL, "held");
  // The five bytes still sit in area, as nothing has filled it or flushed the stream.
  EXPECT_EQ(slurp(path_), "");
  trace_file_flush(h);
  EXPECT_EQ(slurp(path_), "held\n");
  trace_file_close(h);
}

TEST_F(Trace, DiskFullClearsWhenSpaceIsBack) {
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 100000, 3);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  // Set by hand to imitate a full disk; write_line() asks statfs() and finds room for the 7 bytes,
  // so it clears the mark and writes.
  h->tf_disk_full = 1;
  trace(h, TRACE_ALL, "after");
  EXPECT_EQ(h->tf_disk_full, 0);
  trace_file_flush(h);
  EXPECT_EQ(slurp(path_), "after\n");
  trace_file_close(h);
}

TEST_F(Trace, CompressedGenerations) {
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 1000, 3);
  ASSERT_NE(h, nullptr);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  std::string body(90, 'c');
  for (int i = 0; i < 40; i++)
    trace(h, TRACE_ALL, "%d %s", i, body.c_str()); // 3 rotations
  trace_file_close(h);
  ASSERT_TRUE(wait_gz(path_));
  EXPECT_EQ(names(dir_), (std::set<std::string>{"t.log", "t.log.0.gz", "t.log.1.gz"}));
  std::string cmd = "gzip -dc " + path_ + ".1.gz | tail -1";
  FILE *p = popen(cmd.c_str(), "r");
  char line[128] = "";
  ASSERT_TRUE(fgets(line, sizeof line, p));
  pclose(p);
  EXPECT_STREQ(line, "Rotating trace files\n");

  trace_file_t *r = trace_file_open(nullptr, path_.c_str(), 1000, 3);
  EXPECT_EQ(trace_file_remove_all(r, path_.c_str()), 0);
  EXPECT_TRUE(names(dir_).empty());
  trace_file_close(r);
}

// The compressor's shell and gzip are started with a fixed environment: a
// library the caller preloads is not loaded into them (it would leave its
// mark), nor does any other variable of the caller's reach them.
TEST_F(Trace, CompressorTakesNoneOfTheCallersEnvironment) {
  // The run must provide the path of the marker library in this variable; otherwise the test fails
  // here.
  const char *lib = getenv("TRACE_MARKER_LIB");
  ASSERT_NE(lib, nullptr);
  const std::string mark = dir_ + "/marked";
  // Preloading takes effect when a program starts, so this process is untouched and just children
  // that inherit the variable would load the library.
  setenv("LD_PRELOAD", lib, 1);
  setenv("SEAMS_MARKER", mark.c_str(), 1);
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 1000, 3);
  ASSERT_NE(h, nullptr);
  std::string body(90, 'c');
  for (int i = 0; i < 15; i++)
    trace(h, TRACE_ALL, "%d %s", i, body.c_str()); // one rotation
  trace_file_close(h);
  // The result is held back until both variables are removed, so a failed wait cannot leave them
  // set for later tests.
  bool compressed = wait_gz(path_);
  unsetenv("LD_PRELOAD");
  unsetenv("SEAMS_MARKER");
  EXPECT_TRUE(compressed);
  EXPECT_FALSE(fs::exists(mark)) << "the caller's environment reached the compressor";
}

TEST_F(Trace, RotateLogWithoutForceSkipsEmptyFile) {
  { std::ofstream f(path_); }
  EXPECT_EQ(rotate_log(path_.c_str(), 3, 0), 0);
  EXPECT_EQ(names(dir_), (std::set<std::string>{"t.log"}));
  { std::ofstream(path_) << "x\n"; }
  rotate_log(path_.c_str(), 3, 0);
  EXPECT_EQ(names(dir_), (std::set<std::string>{"t.log.0"}));
  rotate_log((dir_ + "/none").c_str(), 1, ROTATE_FORCE); // fewer than 2 files: no renames
  EXPECT_EQ(names(dir_), (std::set<std::string>{"t.log.0"}));
}

TEST_F(Trace, MatchFilter) {
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 100000, 3);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  trace_set_file_match(h, "!secret");
  EXPECT_EQ(h->tf_match_mode, 1);
  trace(h, TRACE_ALL, "a SeCrEt here");
  trace(h, TRACE_ALL, "kept 1");
  trace_set_file_match(h, "^keep");
  trace(h, TRACE_ALL, "drop me");
  trace(h, TRACE_ALL, "KEEP 2");
  // The group is not closed, so regcomp() fails; the ^keep filter is already gone by then and
  // everything passes again.
  trace_set_file_match(h, "(unclosed");
  EXPECT_EQ(h->tf_match_mode, 0);
  trace(h, TRACE_ALL, "all 3");
  trace_file_flush(h);
  EXPECT_EQ(slurp(path_), "kept 1\nKEEP 2\nall 3\n");
  trace_file_close(h);
}

TEST_F(Trace, LogBitReachesLoggingEvenWhenFlagIsOff) {
  char t[] = "/tmp/tracesysXXXXXX";
  close(mkstemp(t));
  setenv("QUARN_SYSLOG_FILE", t, 1);
  int mode = logging_set_mode(LOGGING_SYSLOG);
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 100000, 3);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  h->tf_mem = set_mem_trace(nullptr, 1);
  // With flag 2 off, the line goes to logging and the ring but not to the file.
  trace(h, TRACE_FLAG(2) | TRACE_LOG | LOG_ERR, "both %d", 1);
  trace_flag_set(h, TRACE_FLAG(2));
  trace(h, TRACE_FLAG(2) | TRACE_LOG | LOG_WARNING, "both %d", 2);
  trace(nullptr, TRACE_LOG | LOG_ERR, "no handle");
  trace(nullptr, TRACE_FLAG(2), "nothing");
  trace_file_flush(h);
  logging_set_mode(mode);
  unsetenv("QUARN_SYSLOG_FILE");
  EXPECT_EQ(slurp(t), "3|both 1\n4|both 2\n3|no handle\n");
  EXPECT_EQ(slurp(path_), "both 2\n");
  // The ring holds the first line, a NUL, then the second line, so comparing from the front sees
  // just the first string.
  EXPECT_STREQ(h->tf_mem->mt_buf, "both 1\n");
  EXPECT_EQ(h->tf_mem->mt_lines, 2u);
  unlink(t);
  trace_file_close(h);
}

TEST(MemTrace, RingWrapsAndCutsOversizeLines) {
  memtrace_t *m = set_mem_trace(nullptr, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->mt_size, 1024u);
  std::string l(99, 'a'); // 100 bytes with the NUL
  for (int i = 0; i < 10; i++)
    memtrace(m, l.c_str());
  EXPECT_EQ(m->mt_pos - m->mt_buf, 1000);
  EXPECT_EQ(m->mt_wraps, 0u);
  memtrace(m, "0123456789012345678901234"); // 26 bytes: does not fit in the last 24
  EXPECT_EQ(m->mt_wraps, 1u);
  EXPECT_EQ(m->mt_lines, 1u);
  EXPECT_STREQ(m->mt_buf, "0123456789012345678901234");
  EXPECT_EQ(m->mt_buf[26], 'a'); // older lines remain behind the write position
  // 5001 bytes do not fit anywhere: the ring wraps again and keeps 1023 characters and the NUL.
  memtrace(m, std::string(5000, 'z').c_str());
  EXPECT_EQ(strlen(m->mt_buf), 1023u);
  EXPECT_EQ(m->mt_wraps, 2u);
  // Growing keeps what was written.
  memtrace_wrap(m);
  memtrace(m, "keep");
  ASSERT_EQ(set_mem_trace(m, 2), m);
  EXPECT_EQ(m->mt_size, 2048u);
  EXPECT_STREQ(m->mt_buf, "keep");
  EXPECT_EQ(m->mt_pos - m->mt_buf, 5);
  set_memtrace_time(42, m);
  EXPECT_EQ(m->mt_time, 42);
  clear_mem_trace(m);
  EXPECT_EQ(m->mt_buf, nullptr);
  // With mt_buf null this must do nothing; the struct itself is still the caller's to free.
  memtrace(m, "ignored");
  free(m);
}

TEST_F(Trace, DebugPrinter) {
  std::string p = dir_ + "/dbg";
  debug_init(p.c_str());
  ASSERT_NE(debug_log, nullptr);
  trace_file_t *h = trace_file_open(nullptr, path_.c_str(), 100000, 3);
  trace_aux_flags_set(h, TRACE_AUX_NOTIME);
  dbgpr_set_trace_file(h);
  dbgpr("one %d", 1);
  // The debug file gets an extra newline just where the format lacks one, while the trace adds its
  // own regardless, hence the blank line expected in path_.
  dbgpr("two\n");
  dbgpr_set_trace_file(nullptr);
  trace_file_flush(h);
  EXPECT_EQ(slurp(p), "one 1\ntwo\n");
  EXPECT_EQ(slurp(path_), "one 1\ntwo\n\n");
  debug_init("--");
  EXPECT_EQ(debug_log, stderr);
  trace_file_close(h);
}

} // namespace
