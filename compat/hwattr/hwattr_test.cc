/*
 * Writes an attribute file with one line per case, points the environment variable at it and
 * checks the lookups, then removes the variable and checks that the values are gone.
 */
#include "quarn/hwattr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

TEST(HwattrShim, FileValuesAndResults) {
  char tmpl[] = "/tmp/hwattr_test.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the first lookup.
  std::ofstream(tmpl) << "platform.is_modular_chassis = u32:1\n"
                         "global.mchassis_are_vc_mem_fpcs = u8:0\n"
                         "platform.re_identity = str:re-main\n"
                         "global.vc_large_max_members = rc:4\n"
                         "kvd.kvd_product_line = rc:7\n";
  setenv("QUARN_HWATTR_FILE", tmpl, 1);
  // Drops any table loaded earlier; the next lookup then reads the file named above.
  hwattr_shim_reset();

  uint32_t w = 0;
  EXPECT_EQ(hwattr_get_value("platform.is_modular_chassis", &w, sizeof w), 0);
  EXPECT_EQ(w, 1u);
  // Starts at 9 so that reading 0 proves the byte was written.
  unsigned char b = 9;
  EXPECT_EQ(hwattr_get_value("global.mchassis_are_vc_mem_fpcs", &b, 1), 0);
  EXPECT_EQ(b, 0);
  char text[5];
  EXPECT_EQ(hwattr_get_value("platform.re_identity", text, sizeof text), 0);
  EXPECT_STREQ(text, "re-m"); // cut and terminated
  EXPECT_EQ(hwattr_get_value("global.vc_large_max_members", &w, 4), HWATTR_NOENT);
  EXPECT_EQ(hwattr_get_value("kvd.kvd_product_line", text, sizeof text), 7);
  EXPECT_EQ(hwattr_get_value("platform.absent", &w, 4), HWATTR_NOT_PRESENT);
  EXPECT_EQ(hwattr_shim_read_count("platform.is_modular_chassis"), 1);
  EXPECT_EQ(hwattr_shim_read_count("platform.absent"), 1);

  unsetenv("QUARN_HWATTR_FILE");
  hwattr_shim_reset();
  // Holds only if the fixed file, read after this reset, does not define the name.
  EXPECT_EQ(hwattr_get_value("platform.is_modular_chassis", &w, 4), HWATTR_NOT_PRESENT);
  unlink(tmpl);
}

} // namespace
