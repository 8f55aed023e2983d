// Small helpers shared by the unit tests.
#ifndef QUARN_TEST_FILES_AND_LOGS_H
#define QUARN_TEST_FILES_AND_LOGS_H

#include <string>

namespace quarn::test {

// The whole file as text; empty when it cannot be read.
std::string slurp(const std::string &path);

// Whole-string match with a POSIX extended expression.
bool full_match(const std::string &s, const std::string &pattern);

// A fresh directory /tmp/<prefix>XXXXXX, removed with all it holds.
class TempDir {
public:
  explicit TempDir(const char *prefix);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// Sends what the libraries log to a temporary file (QUARN_SYSLOG_FILE, syslog
// mode) until destroyed; then logging goes back to standard error.
class LogCapture {
public:
  explicit LogCapture(const char *prefix = "quarnlog");
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  const std::string &path() const { return path_; }
  std::string text() const { return slurp(path_); }

private:
  std::string path_;
};

} // namespace quarn::test

#endif
