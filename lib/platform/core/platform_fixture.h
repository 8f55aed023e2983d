// Test fixture: a private root for fixed paths and the path prefix, empty
// kernel and attribute tables, syslog captured to a file, caches reset.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "quarn/hwattr.h"
#include "quarn/nmchassis.h"
#include "quarn/path_table.h"
#include "quarn/sysctl.h"
#include "quarn/test_reset.h"

class PlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/platform_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QUARN_TEST_ROOT", root_.c_str(), 1);
    setenv("QUARN_SYSLOG_FILE", (root_ + "/syslog").c_str(), 1);
    unsetenv("QUARN_SYSCTL_FILE");
    unsetenv("QUARN_HWATTR_FILE");
    unsetenv("QUARN_SYSCTL_LOG");
    reset();
  }
  // Clears every cache and table (the path table too) and re-roots the paths.
  void reset() {
    quarn_test_reset_all();
    path_set_prefix(root_.c_str());
  }
  void TearDown() override {
    quarn_test_reset_all();
    unsetenv("QUARN_TEST_ROOT");
    unsetenv("QUARN_SYSLOG_FILE");
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  // Writes a file under the private root (parents created).
  std::string file(const std::string &rel, const std::string &text) {
    std::string p = root_ + rel;
    for (size_t i = root_.size() + 1; (i = p.find('/', i)) != std::string::npos; i++)
      mkdir(p.substr(0, i).c_str(), 0755);
    std::ofstream(p) << text;
    return p;
  }
  void conf(const std::string &text) { file("/etc/product.conf", text); }
  void model(int id) { conf("model=" + std::to_string(id) + "\n"); }
  std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string syslog_text() { return slurp(root_ + "/syslog"); }
  std::string root_;
};

// A chassis capability record for the kernel table.
struct Caps {
  nmchassis_caps_t rec{};
  Caps &u32(size_t off, uint32_t v) {
    memcpy(rec.bytes + off, &v, 4);
    return *this;
  }
  Caps &u8(size_t off, uint8_t v) {
    rec.bytes[off] = v;
    return *this;
  }
  void install() const {
    sysctl_shim_set_blob("hw.re.cvhost_capabilities_update", rec.bytes, sizeof rec.bytes);
  }
};
