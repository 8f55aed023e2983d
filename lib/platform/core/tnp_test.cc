/*
 * Checks the tnp address helpers bit by bit and the different caching of the two ids. Fake sysctl
 * values feed the getters, and the captured syslog text shows whether a warning was written.
 */
#include "quarn/tnp.h"

#include "platform_fixture.h"

namespace {

using Tnp = PlatformTest;

TEST_F(Tnp, SetCidPlacesAddressInChassisOrDomain) {
  const struct {
    int cid, psd; // -1: unreadable
    tnp_addr_t in, out;
    bool warns;
  } cases[] = {
      {2, -1, 0x00030005, 0x02030005, false},
      {2, 0, 0xff03ff05, 0x02031f05, false},   // bits 13-15, 6-7 and 30-31 cleared
      {62, -1, 0x00000005, 0x00000005, false}, // kernel 62 reads as chassis 0
      {2, 4, 0x00000005, 0x3e000405, false},
      {7, 4, 0x3e000705, 0x3e000405, true}, // a given PSD id is overwritten
      {7, 4, 0x1f000105, 0x3e000405, true},
      {7, 4, 0x3e000005, 0x3e000405, false},  // no PSD id given
      {2, 11, 0x00000005, 0x02000005, false}, // 11 is no domain
      {-1, -1, 0x05000009, 0x00000009, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in << " cid " << c.cid << " psd " << c.psd);
    // Clears the cached ids, which would otherwise carry over from the row before. The last row
    // also needs the earlier sysctl values gone.
    reset();
    // A warning left in the log by an earlier row would make this one look as if it had warned.
    unlink((root_ + "/syslog").c_str());
    if (c.cid >= 0) sysctl_shim_set_int("net.tnp.tnp_chassis_id", c.cid);
    if (c.psd >= 0) sysctl_shim_set_int("hw.re.sd_psd_id", c.psd);
    EXPECT_EQ(tnp_addr_set_cid(c.in), c.out);
    bool warned = syslog_text().find("4|tnp_addr_set_cid: Overwriting PSD ID") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << syslog_text();
  }
}

TEST_F(Tnp, ChassisIdReadOnceAndPsdIdUntilRead) {
  EXPECT_EQ(tnp_get_cid(), 0u);
  EXPECT_NE(syslog_text().find("4|tnp_get_cid: error (2)"), std::string::npos);
  sysctl_shim_set_int("net.tnp.tnp_chassis_id", 3);
  EXPECT_EQ(tnp_get_cid(), 0u); // a failed read counts for the process
  EXPECT_EQ(sysctl_shim_read_count("net.tnp.tnp_chassis_id"), 1);

  EXPECT_EQ(tnp_get_psdid(), 0u);
  EXPECT_NE(syslog_text().find("4|tnp_get_psdid: error (2)"), std::string::npos);
  // The failed read was not cached, so this value is picked up, and 0x104 is cut to its low byte,
  // 4.
  sysctl_shim_set_int("hw.re.sd_psd_id", 0x104);
  EXPECT_EQ(tnp_get_psdid(), 4u);
  sysctl_shim_set_int("hw.re.sd_psd_id", 5);
  EXPECT_EQ(tnp_get_psdid(), 4u);
  EXPECT_EQ(sysctl_shim_read_count("hw.re.sd_psd_id"), 2);
}

TEST_F(Tnp, FieldAccessors) {
  EXPECT_EQ(tnp_addr_set_user_cid(0xffffffff, 3), 0x0300003fu);
  // The id 0x1ff is cut to 0xff, and 0x78 keeps its low six bits, 0x38.
  EXPECT_EQ(tnp_addr_set_user_cid(0x12345678, 0x1ff), 0xff000038u);
  EXPECT_EQ(tnp_addr_get_cid(0xff000000), 255u);
  EXPECT_EQ(tnp_addr_get_node(0x020300ff), 0x3fu);
}

} // namespace
