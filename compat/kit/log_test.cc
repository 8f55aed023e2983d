// The log holds what a client sent, unambiguously: one line per message,
// controls, stray bytes and the backslash escaped, UTF-8 text kept.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_util.h"

namespace {

TEST(kit_log, EscapesControlsStrayBytesAndTheBackslash) {
  struct Case {
    const char *what;
    std::string in;
    std::string out;
  };
  // The one-byte CSI text is split into two literals because a hex escape takes every hex digit
  // after it, so "\x9b31" would be read as one number too large for a char.
  const Case cases[] = {
      {"line end", "a\nb", "a\\x0ab"},
      {"client's literal escape", "a\\x0ab", "a\\x5cx0ab"},
      {"one-byte CSI",
       "a\x9b"
       "31mb",
       "a\\x9b31mb"},
      {"C1 control as UTF-8", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"DEL and escape", "\x7f\x1b[0m", "\\x7f\\x1b[0m"},
      {"text kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
  };
  std::string dir = kittest::makeTempDir(), path = dir + "/log";
  Mpr *mpr = mprCreate(0, nullptr);
  ASSERT_EQ(mprSetLogTarget(mpr, (path + ":2").c_str()), 0);
  for (const Case &c : cases)
    mprLog(mpr, 1, "[%s]", c.in.c_str());
  std::ifstream f(path, std::ios::binary);
  std::string line;
  // Were a line end written raw, as it stands in the first case, that message would fill two lines
  // and the later cases would be compared with the wrong ones.
  for (const Case &c : cases) {
    ASSERT_TRUE(std::getline(f, line)) << c.what;
    // Comparing from the first bracket skips whatever the log puts before the message.
    EXPECT_EQ(line.substr(line.find('[')), "[" + c.out + "]") << c.what;
  }
  EXPECT_FALSE(std::getline(f, line)) << "one line per message";
  mprFree(mpr);
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) perror("rm");
}

} // namespace
