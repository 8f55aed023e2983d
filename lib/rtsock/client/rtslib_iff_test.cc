// Interface-family requests and their statistics request.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <quarn/rtslib_if.h>

#include "rtslib_sim_fixture.h"

using namespace rtslib_test;
using rts::sim::Bytes;
using rts::sim::Config;

namespace {

using IffRequests = Recorded;

TEST_F(IffRequests, UpdateWithAndWithoutFilter) {
  ASSERT_EQ(0, rtslib_iffm_update(h, 70, RTS_AF_INET6, 1, 2, 1500, 3, nullptr, RTM_OP_ADD));
  // The 64-bit flags in the IDR body: lower word 1, upper word 2.
  const Bytes &raw = k.session.requests.at(0);
  // The body starts at byte 12 and the flags lie 48 bytes into it.
  EXPECT_EQ("01 00 00 00 02 00 00 00", hex(&raw[12 + 48], 8));
  uint8_t blob[5] = {9, 8, 7, 6, 5};
  iffilter f{};
  // A filter with one plain value and a blob, so both the struct copy and the separately placed
  // bytes are covered.
  f.iffi_in = 11;
  f.iffi_apply_info_blob = blob;
  f.iffi_apply_info_blob_len = sizeof blob;
  ASSERT_EQ(0, rtslib_iffm_update(h, 70, RTS_AF_INET, 0, 0, 0, 0, &f, RTM_OP_CHANGE));
  iff_msg *a = decode<iff_msg>(0), *b = decode<iff_msg>(1);
  EXPECT_EQ(RTSLIB_IFF_MSG_LEN, a->header.rtsh_hdrlen);
  EXPECT_EQ(102, a->header.rtsh_version);
  EXPECT_EQ(0x200000001ull, a->flags);
  EXPECT_EQ(1500u, a->mtu);
  EXPECT_EQ(3u, a->tbl);
  EXPECT_EQ(RTS_AF_INET6, a->af);
  EXPECT_EQ(0, a->filter_present);
  iffilter zero{};
  // Without a filter the whole struct must be zero, not just the marker field.
  EXPECT_EQ(0, memcmp(&zero, &a->filter, sizeof zero));
  EXPECT_EQ(120, b->filter_present);
  EXPECT_EQ(11u, b->filter.iffi_in);
  // Compared through the decoded pointer, so the blob's bytes themselves must have travelled with
  // the message.
  EXPECT_EQ(hex(blob, 5), hex(b->filter.iffi_apply_info_blob, b->filter.iffi_apply_info_blob_len));
}

TEST_F(IffRequests, LookupByDeviceNameTakesTheNameWhole) {
  // The longest name that is accepted. With its terminator it takes 60 bytes in the request.
  std::string name(59, 'a');
  iff_msg *m = nullptr;
  uint32_t len = 0;
  // No model: the get is answered with itself.
  ASSERT_EQ(0, rtslib_iffm_get_by_dev_name(h, RTS_AF_INET, name.c_str(), 4, RTM_OP_GET, &m, &len));
  EXPECT_EQ(name + '\0', std::string((char *)m->tag13_bytes, m->tag13_len));
  EXPECT_EQ(4u, m->subunit);
  EXPECT_EQ(h->seq, m->header.rtsh_seq);
  rtslib_msg_idl_release(h, m);
  // One character more than a request holds would find the 59-character
  // device: refused, nothing sent.
  uint32_t seq = h->seq;
  for (const std::string &longer : {name + "a", std::string(64, 'a')}) {
    // Any non-null value will do: it proves that the refused call itself cleared the output.
    // Without it the null check could pass on a value left from before.
    m = reinterpret_cast<iff_msg *>(&m);
    EXPECT_EQ(ENAMETOOLONG,
              rtslib_iffm_get_by_dev_name(h, RTS_AF_INET, longer.c_str(), 4, RTM_OP_GET, &m, &len));
    EXPECT_EQ(nullptr, m);
  }
  // The refusal comes before a sequence number is drawn, so the counter has not moved.
  EXPECT_EQ(seq, h->seq);
  EXPECT_EQ(EINVAL, rtslib_iffm_get_by_index(h, 1, 2, RTM_OP_GET, nullptr, &len));
}

TEST(IffModel, LookupByIndexFindsTheFamily) {
  Config c;
  rts::sim::Iff f;
  // Index 70 with family 28, which the lookup below finds as RTS_AF_INET6.
  ASSERT_TRUE(rts::sim::parse_iff("70:28:flags=0x20000001", &f));
  c.iffs.push_back(f);
  for (auto dialect : {Config::kIdr, Config::kTlv}) {
    c.reply_dialect = dialect;
    Kernel k(c);
    rtslib_cookie *h = k.open();
    ASSERT_NE(nullptr, h);
    iff_msg *m = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, rtslib_iffm_get_by_index(h, 70, RTS_AF_INET6, RTM_OP_GET, &m, &len));
    EXPECT_EQ(0x20000001u, m->flags);
    EXPECT_EQ(RTS_AF_INET6, m->af);
    EXPECT_EQ(70u, m->iflidx.value);
    rtslib_msg_idl_release(h, m);
    // The index exists but not with this family: the two are matched together, and the failed
    // lookup clears the message pointer again.
    EXPECT_EQ(EAGAIN, rtslib_iffm_get_by_index(h, 70, RTS_AF_INET, RTM_OP_GET, &m, &len));
    EXPECT_EQ(nullptr, m);
  }
}

TEST_F(IffRequests, StatisticsRequestIsFortyEightBytes) {
  void *rep = nullptr;
  // The four bytes of the index and both selectors all differ, so a swapped byte or field shows up
  // in the dump.
  ASSERT_EQ(0, rtslib_iffsm_get_by_index(h, 0x01020304, 0xa1, 0xb2, RTM_OP_GET, &rep))
      << k.rec.joined();
  ASSERT_NE(nullptr, rep);
  rtslib_msg_free(h, rep);
  const Bytes &q = k.session.requests.at(0);
  ASSERT_EQ(48u, q.size());
  // Byte 5 is type 0x46, or 70, and byte 8 the length 0x30, or 48. The index is at byte 32 in
  // little-endian order, the second selector b2 at byte 38 and the first, a1, at byte 41.
  std::string golden = "00 00 00 00 64 46 04 00 30 00 00 00 02 00 00 00 00 00 00 00 30 00 00 00 "
                       "00 00 00 00 00 00 00 00 04 03 02 01 00 00 b2 00 00 a1 00 00 00 00 00 00";
  EXPECT_EQ(golden, hex(q));
  EXPECT_EQ(EINVAL, rtslib_iffsm_get_by_index(h, 1, 0, 0, RTM_OP_GET, nullptr));
}

} // namespace
