// Long-form renderers: the statistics table and the interface-device lines.
#include <gtest/gtest.h>

#include <quarn/rts_format.h>
#include <quarn/rts_format_full.h>
#include <quarn/rts_idl_gen.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_reports;
void on_report(rtslib_cookie *, void *, uint32_t level, const char *text) {
  g_reports.push_back(std::to_string(level) + ":" + text);
}

// buf is 16 bytes longer than the size the renderers assume, so a write past that size can be seen
// in the test instead of damaging other members.
struct Full : ::testing::Test {
  rtslib_cookie *h = nullptr;
  char buf[RTSLIB_FMT_FULL_LEN + 16];
  void SetUp() override {
    h = rtslib_cookie_create();
    ASSERT_NE(nullptr, h);
    h->err_cb = on_report;
    g_reports.clear();
    memset(buf, 0, sizeof buf);
    // Makes every lookup fail, so addresses come out as numbers whatever the host's name service
    // knows. The hook is not tied to the cookie, so TearDown has to remove it.
    rtslib_format_set_resolver([](const uint8_t *, char *, uint32_t) { return -1; });
  }
  void TearDown() override {
    rtslib_format_set_resolver(nullptr);
    rtslib_cookie_destroy(h);
  }
};

// Writes a value in host byte order at any offset, aligned or not. The caller has to keep off +
// sizeof v inside the vector.
template <typename T> void put(std::vector<uint8_t> &b, size_t off, T v) {
  memcpy(&b[off], &v, sizeof v);
}

// Builds a message with a 32-byte header and ten 40-byte records: 32 + 10 * 40 = 432, which is
// also the stored total length. block sets the field at 24, without which the renderer prints
// nothing.
std::vector<uint8_t> stats(uint8_t of, bool block) {
  std::vector<uint8_t> m(432, 0);
  m[5] = 26;
  put<uint32_t>(m, 8, 432);
  put<uint16_t>(m, 20, 32);
  m[23] = of;
  if (block) m[24] = 1;
  return m;
}

TEST_F(Full, StatisticsTable) {
  const std::string title =
      "\nTotal ops ::   sndpkts  sndbytes sndmaxpkt   rcvpkts  rcvbytes rcvmaxpkt";
  strcpy(buf, "keep");
  EXPECT_EQ(0, rtslib_rtsm_format_full_output(h, buf, stats(1, false).data()));
  EXPECT_STREQ("keep", buf); // no block: nothing written
  memset(buf, 0, sizeof buf);
  // All counters are zero here, so the title is the whole output; for kind 2 below there is not
  // even that.
  EXPECT_EQ(0, rtslib_rtsm_format_full_output(h, buf, stats(1, true).data()));
  EXPECT_EQ(title, buf);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(0, rtslib_rtsm_format_full_output(h, buf, stats(2, true).data()));
  EXPECT_STREQ("", buf);
  // Operation 1: packets both ways; operation 2: bytes only, no row.
  auto m = stats(2, true);
  m[22] = 1;
  // The offsets of records 1 and 2, which are 72 and 112.
  size_t r1 = 32 + 40, r2 = 32 + 80;
  // As a u32 this is 4294967280. Read as a signed or a 64-bit field it would print another number.
  put<uint32_t>(m, r1 + 0, 0xfffffff0u); // rcvmaxpkt, a u32
  put<uint32_t>(m, r1 + 4, 1500);
  put<uint64_t>(m, r1 + 8, 3);
  put<uint64_t>(m, r1 + 16, 5000000000ull);
  put<uint64_t>(m, r1 + 24, 300);
  put<uint64_t>(m, r1 + 32, 7);
  put<uint64_t>(m, r2 + 24, 99);
  EXPECT_EQ(0, rtslib_rtsm_format_full_output(h, buf, m.data()));
  char want[256];
  // The row lists the sending side first: packets, bytes and maximum, then the same for receiving.
  // The order in the record is different.
  snprintf(want, sizeof want, "\n%10.10s:: \n%10.10s %9s %9s %9s %9s %9s %9s\n",
           rtslib_format_rtm_type(2), rtslib_format_op(1), "5000000000", "7", "1500", "3", "300",
           "4294967280");
  EXPECT_STREQ(want, buf);
  // A block cut by the total length reads as zero counters.
  put<uint32_t>(m, 8, 40);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(0, rtslib_rtsm_format_full_output(h, buf, m.data()));
  EXPECT_STREQ("", buf);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(Full, DeviceLines) {
  ifdev_msg d{};
  d.header.rtsh_type = 5;
  d.header.rtsh_version = 0x63;
  d.header.rtsh_info_len = 0;
  d.ifdm_index = 130;
  uint8_t name[] = {'g', 'e', '-', '0'}; // no terminator: bounded by its length
  d.name = name;
  d.name_len = sizeof name;
  uint8_t in4[16] = {16, 2, 0, 0, 10, 0, 0, 1};
  sockaddr_idl a{};
  a.sa = in4;
  a.sa_len = sizeof in4;
  d.addr = &a;
  d.addr_count = 1;
  // A hardware address whose length byte claims more than it holds.
  uint8_t hw[4] = {200, 18, 0, 0};
  sockaddr_idl b{};
  b.sa = hw;
  b.sa_len = sizeof hw;
  d.haddr = &b;
  d.haddr_count = 1;
  ASSERT_EQ(0, rtslib_ifdm_format_full_output(h, buf, 0, &d));
  std::string t = buf;
  EXPECT_EQ(0u, t.find("ifdev\nifdm_msglen:\t\t0x0\nifdm_version:\t\t0x63\nifdm_type:\t\t0x5\n"));
  EXPECT_NE(std::string::npos, t.find("\nifdm_index:\t\t0x82\n"));
  EXPECT_NE(std::string::npos, t.find("\nname: ge-0\naddr: "));
  EXPECT_NE(std::string::npos, t.find("10.0.0.1"));
  EXPECT_NE(std::string::npos,
            t.find("\naltaddr: \nifdm_media_present:\t\t0x0\nrtsh_info_len:\t\t0x0\n"));
  // Mode bit 4 leaves the IPv4 address out.
  memset(buf, 0, sizeof buf);
  // The same record as before, with the address still set, so the blank after addr: comes from the
  // mode alone.
  ASSERT_EQ(0, rtslib_ifdm_format_full_output(h, buf, 4, &d));
  EXPECT_NE(std::string::npos, std::string(buf).find("\naddr: \nhaddr: "));
  // A name that does not fit: -1, the report, and the text stays terminated.
  std::vector<uint8_t> longname(3000, 'x');
  d.name = longname.data();
  d.name_len = uint32_t(longname.size());
  // The filling shows how far the call wrote: the terminator has to be the last byte of the
  // assumed size, and the 'z' behind it must survive.
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(-1, rtslib_ifdm_format_full_output(h, buf, 0, &d));
  EXPECT_EQ(RTSLIB_FMT_FULL_LEN - 1, strnlen(buf, sizeof buf));
  EXPECT_EQ('z', buf[RTSLIB_FMT_FULL_LEN]);
  // The failure is reported once, at level 2, which on_report puts in front of the text.
  ASSERT_EQ(1u, g_reports.size());
  EXPECT_EQ("2:rtslib: WARNING output full buffer too small for format!\n", g_reports[0]);
}

} // namespace
