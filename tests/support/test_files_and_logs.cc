/*
 * Gives tests scratch files and log capture with cleanup tied to scope: constructors create under
 * /tmp and throw when they can't, destructors undo it. LogCapture changes the environment and
 * logging mode of the whole process, so captures must not overlap: the first one destroyed ends
 * redirection for both.
 */
#include "quarn/test_files_and_logs.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quarn/logging.h"

namespace quarn::test {

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool full_match(const std::string &s, const std::string &pattern) {
  regex_t rx;
  if (regcomp(&rx, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&rx, s.c_str(), 0, nullptr, 0) == 0;
  regfree(&rx);
  return ok;
}

TempDir::TempDir(const char *prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  // mkdtemp writes the final name over the X's in t itself, so path_ can be set only afterwards.
  if (!mkdtemp(t.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + t);
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // A destructor must not throw, so a failed removal is reported as a test failure instead.
  if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
}

LogCapture::LogCapture(const char *prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  int fd = mkstemp(t.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp " + t);
  close(fd);
  path_ = t;
  setenv("QUARN_SYSLOG_FILE", path_.c_str(), 1);
  logging_set_mode(LOGGING_SYSLOG);
}

LogCapture::~LogCapture() {
  unsetenv("QUARN_SYSLOG_FILE");
  logging_set_mode(LOGGING_STDERR);
  unlink(path_.c_str());
}

} // namespace quarn::test
