// Fixture of the database tests: a temporary folder and fixed addresses to
// map at (the configuration window, or a private reservation in runs
// without windows).
#ifndef QUARN_DBM_TEST_UTIL_H
#define QUARN_DBM_TEST_UTIL_H

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dbm_internal.h"
#include "quarn/test_files_and_logs.h"

namespace dbm_test {

using dbm_internal::rd32;

// The captured log holds text.
inline ::testing::AssertionResult logged(const quarn::test::LogCapture &log,
                                         const std::string &text) {
  std::string all = log.text();
  if (all.find(text) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "[" << text << "] not in log:\n" << all;
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline long long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Sets an environment variable for a scope.
class Env {
public:
  Env(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) {
      old_ = old;
      had_ = true;
    }
    setenv(name, value, 1);
  }
  ~Env() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  const char *name_;
  std::string old_;
  bool had_ = false;
};

class DbmFixture : public ::testing::Test {
protected:
  static constexpr size_t kSlot = 16u << 20;
  void SetUp() override {
    if (getenv("QUARN_DB_NORESERVE")) {
      region_ =
          mmap(nullptr, 2 * kSlot, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      ASSERT_NE(region_, MAP_FAILED);
    }
  }
  void TearDown() override {
    if (region_) munmap(region_, 2 * kSlot);
  }
  // Fixed address i (0 or 1); map there with DBMF_FIXED.
  void *slot(int i) const {
    char *base = region_ ? static_cast<char *>(region_)
                         : reinterpret_cast<char *>((uintptr_t)dbm_compat_address());
    return base + i * kSlot;
  }
  std::string file(const std::string &name) const { return dir_.path() + "/" + name; }
  // A new database at slot 0.
  dbm_t create(const std::string &path, uint32_t size = 0) {
    uint32_t opt = DBMF_CREATE | DBMF_WRITE | DBMF_FIXED;
    dbm_t db = dbm_open(path.c_str(), slot(0), 1444, size, &opt);
    EXPECT_NE(db, nullptr) << path;
    return db;
  }

  quarn::test::TempDir dir_{"dbmtest"};
  void *region_ = nullptr;
};

} // namespace dbm_test

#endif
