// Interface-state client: the journal request against the stand-in kernel,
// its failures, and the texts of interface-state and client-limit messages.
#include <gtest/gtest.h>

#include <quarn/rts_format.h>
#include <quarn/rts_ifsm.h>
#include <quarn/sysctl.h>

#include "../client/rtslib_sim_fixture.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace rtslib_test;
using rts::sim::Bytes;
using rts::sim::Config;

namespace {

// Builds raw interface-state and client-limit messages byte by byte and compares the texts printed
// from them with exact strings, then drives the journal request against a simulated kernel. The
// text tests place fields with put, which grows the vector when a field ends past it, and go
// through print for whole messages or info for bare object data. Their fixture resets the sysctl
// shim and the global client limit, state that would otherwise pass from one test to the next. The
// request tests compare the bytes the kernel recorded, then inject failures and expect an error
// and a null reply.
template <typename T> void put(std::vector<uint8_t> &b, size_t off, T v) {
  if (b.size() < off + sizeof v) b.resize(off + sizeof v);
  memcpy(&b[off], &v, sizeof v);
}

// An interface-state message with object data `data` of type `type`.
std::vector<uint8_t> ifstate(uint8_t type, const std::vector<uint8_t> &data) {
  // The data area is rounded up to four bytes, so 10 bytes of data give 68 + 12 = 80. The total at
  // offset 8 counts that padding, while the length at offset 64 holds the unpadded 10.
  std::vector<uint8_t> m(68 + ((data.size() + 3) & ~size_t(3)));
  m[4] = 0x63;
  m[5] = 47;
  m[6] = 1;
  put<uint32_t>(m, 8, uint32_t(m.size()));
  put<uint16_t>(m, 20, 68);
  m[23] = type;
  put<uint64_t>(m, 24, 5);
  put<uint16_t>(m, 64, uint16_t(data.size()));
  std::copy(data.begin(), data.end(), m.begin() + 68);
  return m;
}

// The result is read as a C string, so bytes after the first terminator are not compared.
std::string print(const std::vector<uint8_t> &m, uint32_t mode = 2, uint32_t size = 2048) {
  std::vector<char> b(size);
  rtslib_ifsm_print(m.data(), b.data(), size, mode);
  return b.data();
}

struct IfsmText : ::testing::Test {
  void SetUp() override {
    sysctl_shim_reset();
    // Needed because the printer keeps the last value when the setting cannot be read; a limit
    // left by another test would change which masks show.
    ifs_max_clients = 0;
  }
  void TearDown() override { sysctl_shim_reset(); }
};

TEST_F(IfsmText, MasksNeedTheClientLimit) {
  auto m = ifstate(0, {});
  put<uint64_t>(m, 32, 1);
  // Bit 32 proves that the mask is read and printed as 64 bits wide.
  put<uint64_t>(m, 48, 0x100000000ull);
  put<uint16_t>(m, 56, 3);
  m[58] = 4;
  put<uint32_t>(m, 60, 12);
  // Unreadable setting: the variable keeps 0 and no mask is shown.
  EXPECT_EQ("IFD seq 5 refs 3pid 12 rt_sid 4\n", print(m));
  sysctl_shim_set_int("hw.product.ifs_max_clients", 63);
  EXPECT_EQ("IFD seq 5 add 0x1 del 0x100000000 refs 3pid 12 rt_sid 4\n", print(m));
  EXPECT_EQ(63u, ifs_max_clients);
  // Below 63 the masks are hidden; an unreadable setting keeps the last value.
  sysctl_shim_set_int("hw.product.ifs_max_clients", 62);
  EXPECT_EQ("IFD seq 5 refs 3pid 12 rt_sid 4\n", print(m));
  // The limit stays at the 62 read just before, so the masks remain hidden.
  sysctl_shim_set_error("hw.product.ifs_max_clients", ENOENT);
  EXPECT_EQ("IFD seq 5 refs 3pid 12 rt_sid 4\n", print(m));
  EXPECT_EQ(62u, ifs_max_clients);
}

TEST_F(IfsmText, ObjectDataOnlyInModeTwo) {
  std::vector<uint8_t> d(20);
  put<uint32_t>(d, 0, 7);
  put<uint32_t>(d, 4, 9);
  // Must follow the 4-byte write at offset 4, which would zero this byte again. The bytes 09 02
  // then read as af 9 and flav 2.
  d[5] = 2;
  auto m = ifstate(7, d);
  EXPECT_EQ("FIREWALL seq 5 pid 0 rt_sid 0\n", print(m, 1));
  EXPECT_EQ("FIREWALL seq 5 pid 0 rt_sid 0\n\t\t dfw  af 9 filter 7 flav 2\n", print(m, 2));
  // The object bytes are still in the message; a data length of 0 alone must suppress their text.
  put<uint16_t>(m, 64, 0);
  EXPECT_EQ("FIREWALL seq 5 pid 0 rt_sid 0\n", print(m, 2));
}

std::string info(uint32_t type, const std::vector<uint8_t> &d, int32_t room = 4096) {
  // The extra zero byte keeps the result terminated even if the printer fills the whole room.
  std::vector<char> b(size_t(room) + 1, 0);
  char *cur = b.data();
  int32_t rem = room;
  rtslib_ifsm_info_print_n(type, d.data(), uint32_t(d.size()), &cur, &rem);
  return b.data();
}

TEST_F(IfsmText, ObjectPrinters) {
  struct Case {
    uint32_t type;
    std::vector<std::pair<uint32_t, uint64_t>> u32s; // offset, value (4 bytes, or 1/2 below)
    std::vector<std::pair<uint32_t, std::string>> names;
    uint32_t len;
    std::string want;
  };
  // Several small fields share one little-endian word. For type 41, 0x00030007 stores 07 00 03 00,
  // giving index 7 and state 3, which reads Invalid. For type 4, 0x0ff00005 gives tid 5 and flags
  // 0xff0, and 0xff02 gives af 2 and the signed byte -1.
  const Case cases[] = {
      {1,
       {{8, 300}, {16, 2}, {4, 9}, {0, 0x11}},
       {{20, "ge-0/0/0.2"}},
       60,
       "\tifl idx 300 devidx 0 unit 2 name ge-0/0/0.2 gen 9 flags 0x11\n"},
      {4,
       {{0, 0x0ff00005}, {4, 0x10}, {8, 0x0000ff02}},
       {{24, "inet.0"}},
       60,
       "\trtb name inet.0 tid 5 af 2 flags 0xff0 prflags 0x10 off -1\n"},
      // the cookie is a u32 in hexadecimal
      {35,
       {{0, 3}, {4, 0x20}, {8, 0xdeadbeef}},
       {},
       12,
       "\tseqno 0x20 flags 0x3 cp_cookie 0xdeadbeef\n"},
      {41,
       {{0, 0x00030007}, {4, 1}, {6, 0}},
       {},
       8,
       "\t STP index 7 STP state Invalid\nTC genertion 0 STP epoch 0 HW learning Disabled\n"},
      {47, {{8, 10}, {16, 3}, {24, 2}, {4, 8}}, {}, 28, "\t IfBD <Index>10.3 Type NH<-> 8 \n"},
      {51, {{0, 3}, {8, 0x21}, {12, 0x5}}, {}, 16, "\t\t proto 0x21, states 0x5\n"},
      {52,
       {{0, 1}, {4, 6}, {8, 2}, {12, 0x0180}},
       {},
       16,
       "\t\t Sender peer index 6, length = 2\n\t\t data = 0x80 0x1 "},
      {39,
       {{0, 0x00020001}, {4, 9}, {8, 2}, {12, 0xff0a02}},
       {},
       16,
       "\tmajor 0x1 minor 0x2 kid 0x9 flags 0x2 keylen 2 key 0x0aff\n"},
      {20, {{0, 12}}, {}, 2, "\trtcos index 12"},
      {10, {{0, 1}}, {}, 4, ""},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> d(c.len);
    for (auto &[off, v] : c.u32s)
      put<uint32_t>(d, off, uint32_t(v));
    for (auto &[off, s] : c.names)
      memcpy(&d[off], s.c_str(), s.size() + 1);
    // Values are written four bytes wide and can push the vector past len, so it is cut back here.
    // The type 20 case has len 2, grows to 4 on the write, and must reach the printer as 2 bytes.
    d.resize(c.len);
    EXPECT_EQ(c.want, info(c.type, d)) << "type " << c.type;
  }
}

TEST_F(IfsmText, CompositeNextHopAndShortData) {
  // 576 is 60 bytes of fields, 128 indexes of 4 bytes, and the count at 572. The count claims 200,
  // more than the record can hold, so the printer has to stop after 128.
  std::vector<uint8_t> d(576);
  d[0] = 24;
  put<uint32_t>(d, 572, 200);
  for (uint32_t i = 0; i < 128; i++)
    put<uint32_t>(d, 60 + 4 * i, i);
  std::string t = info(6, d, 8192);
  size_t n = 0;
  // Counts a match only at the start of a line, so the same letters in the middle of another line
  // do not raise the number.
  for (size_t p = t.find("idx="); p != std::string::npos; p = t.find("idx=", p + 1))
    if (p == 0 || t[p - 1] == '\n') n++;
  EXPECT_EQ(128u, n);
  EXPECT_NE(std::string::npos, t.find("Num of Child NHs = 200\nidx=0\nidx=1\n"));
  // Object data shorter than the printer's fields: the missing ones read 0,
  // a name cut by the end of the data stops there.
  std::vector<uint8_t> ifd(10, 0);
  put<uint16_t>(ifd, 4, 130);
  // The name's four bytes fill offsets 6 to 9, the end of the data, with no terminator after them.
  memcpy(&ifd[6], "ge-0", 4);
  EXPECT_EQ("\tifd idx 130 name ge-0 gen 0 snmp-id = 0 devflags = 0x0 flags = 0x0\n", info(0, ifd));
  // An address prefix longer than its bytes is clamped to them.
  std::vector<uint8_t> ifa(63, 0);
  ifa[62] = 2;
  ifa[18] = 10;
  put<uint16_t>(ifa, 58, 0xffff);
  EXPECT_NE(std::string::npos, info(3, ifa).find("\tlocal prefix 10."));
}

TEST_F(IfsmText, PiecesStopAtTheRoom) {
  std::vector<uint8_t> d(12, 0);
  std::string full = info(35, d);
  // The rooms around the full length mark the boundary: a room equal to the text's length loses
  // one character to the terminator, and one more byte fits it whole.
  for (int32_t room : {1, 2, 10, int32_t(full.size()), int32_t(full.size() + 1)}) {
    // The eight bytes past the room keep their 'x' unless the printer writes beyond its limit.
    std::vector<char> b(size_t(room) + 8, 'x');
    char *cur = b.data();
    int32_t rem = room;
    rtslib_ifsm_info_print_n(35, d.data(), 12, &cur, &rem);
    std::string got(b.data());
    EXPECT_EQ(full.substr(0, size_t(room) - 1), got) << room;
    EXPECT_EQ('x', b[size_t(room)]) << room;
    EXPECT_EQ(b.data() + got.size(), cur);
    // later pieces write nothing once cut
    if (room <= int32_t(full.size())) {
      // Uses the same cursor and remaining count, which must carry the cut over to this call.
      rtslib_ifsm_info_print_n(35, d.data(), 12, &cur, &rem);
      EXPECT_EQ(got, std::string(b.data()));
    }
  }
  // The message text never runs past a small buffer.
  auto m = ifstate(35, d);
  std::vector<char> b(16, 'x');
  // Ten bytes hold the nine characters of "KSYNC seq" and the terminator, so index 10 must stay
  // untouched.
  rtslib_ifsm_print(m.data(), b.data(), 10, 2);
  EXPECT_EQ(std::string("KSYNC seq"), std::string(b.data()).substr(0, 9));
  EXPECT_EQ('x', b[10]);
}

TEST_F(IfsmText, ClientLimitAndNames) {
  std::vector<uint8_t> m(40, 0);
  m[5] = 85;
  put<uint32_t>(m, 8, 40);
  // The name starts after this 32-byte header and ends at the total of 40, which leaves it eight
  // bytes.
  put<uint16_t>(m, 20, 32);
  m[28] = 1;
  memcpy(&m[32], "pfed", 5);
  char b[64];
  EXPECT_EQ(1, rtslib_ifsclim_print(m.data(), b, sizeof b));
  EXPECT_STREQ("IFS EndOfChain client pfed\n", b);
  // a name without its terminator ends at the message's total length
  memcpy(&m[32], "abcdefgh", 8);
  rtslib_ifsclim_print(m.data(), b, sizeof b);
  EXPECT_STREQ("IFS EndOfChain client abcdefgh\n", b);
  EXPECT_STREQ("DAEMON/PFE", rtslib_format_ifstate_client_mask(5));
  EXPECT_STREQ("ALL", rtslib_format_ifstate_client_mask(15));
  EXPECT_STREQ("None", rtslib_format_ifstate_client_mask(0));
  EXPECT_STREQ("", rtslib_format_ifstate_client_mask(16));
  // 0x1a is 0x10 + 0x08 + 0x02 but yields two names, so the bit above the low four adds none.
  EXPECT_STREQ("RE/PIC", rtslib_format_ifstate_client_mask(0x1a));
  EXPECT_STREQ("Invalid", rtslib_format_stp_state(3));
  EXPECT_STREQ("no-change", rtslib_format_stp_state(255));
  EXPECT_STREQ("Forwarding", rtslib_format_stp_state(2));
}

using IfsmGet = Recorded;

TEST_F(IfsmGet, RequestAndReply) {
  uint32_t before = h->seq;
  void *reply = nullptr;
  ASSERT_EQ(0, rtslib_ifsm_get(h, 0x1122334455ull, 4, &reply));
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(before + 1, h->seq);
  const Bytes &q = k.session.requests.at(0);
  ASSERT_EQ(68u, q.size());
  EXPECT_EQ("00 00 00 00 63 2f 04 00 44 00 00 00", hex(&q[0], 12));
  EXPECT_EQ(h->seq, u32(q, 12));
  // Header length 68 at offset 20, then the journal position as a little-endian 64-bit value at
  // offset 24.
  EXPECT_EQ("00 00 00 00 44 00 00 00 55 44 33 22 11 00 00 00", hex(&q[16], 16));
  EXPECT_EQ(Bytes(36, 0), Bytes(q.begin() + 32, q.end()));
  // The stand-in answers with the request's type and sequence number.
  auto *r = static_cast<const uint8_t *>(reply);
  EXPECT_EQ(47, r[5]);
  EXPECT_EQ(0, memcmp(r + 12, &q[12], 4));
  rtslib_msg_free(h, reply);
}

TEST(IfsmGetErrors, EveryFailureLeavesNothing) {
  // A non-null start value, so that a null afterwards proves the call itself cleared the pointer.
  void *reply = reinterpret_cast<void *>(1);
  EXPECT_EQ(EINVAL, rtslib_ifsm_get(nullptr, 1, 4, &reply));
  EXPECT_EQ(nullptr, reply);
  struct Case {
    const char *what;
    Config c;
    int want; // 0: any non-zero
  };
  Config write_err, short_w, bad_seq, tiny;
  write_err.write_errno = EPERM;
  short_w.short_write = 20;
  bad_seq.reply_seq_delta = 1;
  tiny.reply_size = 12;
  const Case cases[] = {{"write refused", write_err, EPERM},
                        {"short write", short_w, EIO},
                        {"reply sequence", bad_seq, 0},
                        {"reply shorter than a header", tiny, EIO}};
  for (const Case &c : cases) {
    // A new kernel for each case keeps one injected fault from reaching the next.
    Kernel k(c.c);
    rtslib_cookie *h = k.open();
    ASSERT_NE(nullptr, h) << c.what;
    reply = reinterpret_cast<void *>(1);
    int r = rtslib_ifsm_get(h, 9, 4, &reply);
    if (c.want)
      EXPECT_EQ(c.want, r) << c.what;
    else
      EXPECT_NE(0, r) << c.what;
    EXPECT_EQ(nullptr, reply) << c.what;
  }
  // No fault is configured here, so EINVAL can come only from the missing reply pointer.
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(EINVAL, rtslib_ifsm_get(h, 1, 4, nullptr));
}

} // namespace
