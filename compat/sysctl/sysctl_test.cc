/*
 * Drives sysctlbyname through its public interface: values from a file, an empty table, writes
 * with their counters and log, and the GNF requests. The fixture gives each test its own
 * directory, a clean environment and an empty state. The table file is read lazily, so a test that
 * needs one must name it before its first call.
 */
#include "quarn/sysctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class SysctlShim : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sysctl_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    unsetenv("QUARN_SYSCTL_FILE");
    unsetenv("QUARN_SYSCTL_LOG");
    // Comes after the variables are cleared, so the next load cannot pick up a path left in the
    // environment.
    sysctl_shim_reset();
  }
  void TearDown() override {
    unsetenv("QUARN_SYSCTL_FILE");
    unsetenv("QUARN_SYSCTL_LOG");
    sysctl_shim_reset();
    std::string cmd = "rm -rf " + dir_;
    (void)!system(cmd.c_str());
  }
  // Returns the full path, ready to be put into an environment variable.
  std::string write(const std::string &name, const std::string &text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

TEST_F(SysctlShim, FileTypesAndSizes) {
  // Set before the first lookup, which triggers the load. The garbage line is skipped without
  // harming the others.
  setenv("QUARN_SYSCTL_FILE",
         write("s", "# comment\n"
                    "a.int = int:-2\n"
                    "a.hex = int:0x10001\n"
                    "a.u64 = u64:0x100000002\n"
                    "a.str = str:hello world\n"
                    "a.blob = hex:01 02 ff\n"
                    "a.fail = !EIO\n"
                    "garbage line\n")
             .c_str(),
         1);
  int v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(sysctlbyname("a.int", &v, &len, nullptr, 0), 0);
  EXPECT_EQ(v, -2);
  EXPECT_EQ(len, 4u);
  ASSERT_EQ(sysctlbyname("a.hex", &v, &len, nullptr, 0), 0);
  EXPECT_EQ(v, 0x10001);
  uint64_t w = 0;
  len = sizeof w;
  ASSERT_EQ(sysctlbyname("a.u64", &w, &len, nullptr, 0), 0);
  EXPECT_EQ(w, 0x100000002ull);

  // A null buffer asks for the size alone.
  len = 0;
  ASSERT_EQ(sysctlbyname("a.str", nullptr, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 12u); // with the NUL
  char buf[32] = {};
  len = sizeof buf;
  ASSERT_EQ(sysctlbyname("a.str", buf, &len, nullptr, 0), 0);
  EXPECT_STREQ(buf, "hello world");
  char small[4] = {};
  // Too small on purpose: the first 4 bytes still arrive and len reports them, though the call
  // fails.
  len = sizeof small;
  errno = 0;
  EXPECT_EQ(sysctlbyname("a.str", small, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(memcmp(small, "hell", 4), 0);

  unsigned char blob[8] = {};
  len = sizeof blob;
  ASSERT_EQ(sysctlbyname("a.blob", blob, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(blob[2], 0xff);

  errno = 0;
  EXPECT_EQ(sysctlbyname("a.fail", &v, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(sysctlbyname("a.absent", &v, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SysctlShim, NoFileMeansEveryNameAbsent) {
  int v;
  size_t len = sizeof v;
  errno = 0;
  EXPECT_EQ(sysctlbyname("net.tnp.tnp_chassis_id", &v, &len, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // A write does not create a name: without an entry it fails just as a read does.
  int nv = 1;
  EXPECT_EQ(sysctlbyname("hw.re.mastership", nullptr, nullptr, &nv, sizeof nv), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SysctlShim, WritesUpdateCountAndLog) {
  std::string log = dir_ + "/log";
  setenv("QUARN_SYSCTL_LOG", log.c_str(), 1);
  // Fills the table directly, so it adds neither to the write count nor to the log.
  sysctl_shim_set_int("hw.re.mastership_lost", 1);
  int v = 0;
  size_t len = sizeof v;
  int nv = 0;
  EXPECT_EQ(sysctlbyname("hw.re.mastership_lost", nullptr, nullptr, &nv, sizeof nv), 0);
  EXPECT_EQ(sysctlbyname("hw.re.mastership_lost", &v, &len, nullptr, 0), 0);
  EXPECT_EQ(v, 0);
  // A fixed-size value refuses a write of another size and keeps its value.
  uint64_t big = 7;
  errno = 0;
  EXPECT_EQ(sysctlbyname("hw.re.mastership_lost", nullptr, nullptr, &big, sizeof big), -1);
  EXPECT_EQ(errno, EINVAL);
  // The refused 8-byte write counts too. Both writes passed no old pointers, so the read count
  // stays at 1.
  EXPECT_EQ(sysctl_shim_writes("hw.re.mastership_lost"), 2);
  EXPECT_EQ(sysctl_shim_read_count("hw.re.mastership_lost"), 1);
  len = sizeof v;
  sysctlbyname("never.there", &v, &len, nullptr, 0);
  sysctlbyname("never.there", &v, &len, nullptr, 0);
  EXPECT_EQ(sysctl_shim_read_count("never.there"), 2);

  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  // One line: the refused write never reached the log.
  EXPECT_EQ(ss.str(), "hw.re.mastership_lost = int:0\n");
}

TEST_F(SysctlShim, GnfModelAnswersRequests) {
  sysctl_shim_install_gnf_model();
  // Comes to 0x3007: mask 0x30 above bit 8, id 3 in bits 1 to 7, and bit 0 for set.
  uint64_t set = (uint64_t)0x30 << 8 | 3u << 1 | 1; // GNF 3 owns slots 4 and 5
  ASSERT_EQ(sysctlbyname("hw.re.gnf_fpc_mask", nullptr, nullptr, &set, 8), 0);
  // The same id with bit 0 clear asks for the mask back.
  uint64_t get = 3u << 1, mask = 0;
  size_t len = 8;
  ASSERT_EQ(sysctlbyname("hw.re.gnf_fpc_mask", &mask, &len, &get, 8), 0);
  EXPECT_EQ(mask, 0x30u);
  uint32_t slot = 5, id = 99;
  // This request works in 4-byte words, so len is cut down from the 8 used before.
  len = 4;
  ASSERT_EQ(sysctlbyname("hw.re.bsys_fpc_gnf_id", &id, &len, &slot, 4), 0);
  EXPECT_EQ(id, 3u);
  // Mask 0x30 has no bit 6, so the slot has no owner and the answer is 0, not an error.
  slot = 6;
  ASSERT_EQ(sysctlbyname("hw.re.bsys_fpc_gnf_id", &id, &len, &slot, 4), 0);
  EXPECT_EQ(id, 0u);
}

} // namespace
