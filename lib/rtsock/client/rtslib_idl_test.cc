// Enveloped message input and output: encoding, the decode arena, decode
// results as errno values, reads through the stand-in kernel, info lists.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <quarn/rtslib_idl.h>

#include "rtslib_sim_fixture.h"
#include "wire.h"

using namespace rtslib_test;

namespace {

constexpr uint32_t kInfoScalar = 0x5e;        // a bare 32-bit member
constexpr uint32_t kInfoGeneric = 0x070000ff; // iftlv_generic: a byte string

// A kind-0 message with `n` scalar info elements.
struct Msg {
  // `b` points into `ptrs`, whose entries point into `infos`. A Msg must therefore outlive each
  // use of `b` and must not be copied: the copy's header would still point at the first object's
  // list.
  rts_base b{};
  std::vector<rts_msg_info> infos;
  std::vector<rts_msg_info *> ptrs;
  // The default sequence number 7 is what the mask test expects to read back after decoding.
  explicit Msg(uint32_t n = 0, uint8_t op = RTM_OP_GET, uint32_t seq = 7) : infos(n), ptrs(n) {
    b.hdr.rtsh_op = op;
    b.hdr.rtsh_seq = seq;
    for (uint32_t i = 0; i < n; i++) {
      infos[i].info_type = kInfoScalar;
      // Each element carries its own index, so a decoded list can be checked for order and
      // completeness by its last entry alone.
      infos[i].member.s32 = i;
      ptrs[i] = &infos[i];
    }
    b.hdr.rtsh_info = n ? ptrs.data() : nullptr;
    b.hdr.rtsh_info_len = n;
  }
};

// Encodes on construction and frees the buffer on destruction. A failed encode is recorded by
// EXPECT and the object stays usable with whatever `buf` and `len` then hold. The handle must
// outlive the object, and a copy would free the same buffer twice.
struct Encoded {
  void *buf = nullptr;
  uint32_t len = 0;
  rtslib_cookie *h;
  Encoded(rtslib_cookie *hh, void *msg, void *mask = nullptr) : h(hh) {
    EXPECT_EQ(0, rtslib_msg_idl_encode(h, msg, mask, &buf, &len));
  }
  ~Encoded() { rtslib_msg_free(h, buf); }
  const uint8_t *bytes() const { return static_cast<const uint8_t *>(buf); }
};

struct EnvIO : Connected {};

TEST_F(EnvIO, IdrEncodingHasTheEnvelopeAndHeaderBytes) {
  Msg m;
  // Distinct byte values show both position and byte order. The envelope takes 12 bytes and the
  // body 28 (0x1c), 40 in all. Within the body the op is at offset 6, the sequence number at 12,
  // stored low byte first as 04 03 02 01, and the header length at 20.
  m.b.hdr.rtsh_seq = 0x01020304;
  m.b.hdr.rtsh_hdrlen = 0x0506;
  Encoded e(h, &m.b);
  // magic, body length, kind; the header's fields at their IDR offsets, an
  // empty info list.
  EXPECT_EQ("22 50 00 00 1c 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 04 00 00 00 00 00 04 03 02 01 00 00 00 00 06 05 00 00 00 00 00 00",
            hex(e.bytes(), e.len));
  EXPECT_EQ(e.len, rtslib_msglen);
}

TEST_F(EnvIO, KindWithoutBodyIsRefusedAndNothingWritten) {
  // No body type; beyond the table; and a body whose family is not built yet.
  std::vector<uint8_t> kinds = {3, 200};
  // The first row not marked as built is enough. When every row is built, the loop adds nothing
  // and the two fixed kinds are still tested.
  for (uint32_t i = 0; i < idl_type_rts_msg.nrows; i++)
    if (!idl_type_rts_msg.rows[i].built) {
      kinds.push_back((uint8_t)idl_type_rts_msg.rows[i].disc);
      break;
    }
  for (uint8_t kind : kinds) {
    Msg m;
    m.b.hdr.rtsh_type = kind;
    // Both outputs start with values other than null and zero, so the checks below prove that a
    // refused encode clears them rather than leaving them alone.
    void *buf = &m;
    uint32_t len = 99;
    EXPECT_EQ(EINVAL, rtslib_msg_idl_encode(h, &m.b, nullptr, &buf, &len)) << int(kind);
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(EINVAL, rtslib_msg_write_idl(h, &m.b, nullptr));
    uint8_t room[64];
    len = sizeof room;
    EXPECT_EQ(EINVAL, rtslib_msg_idl_encode_pa(h, &m.b, room, &len));
  }
  // The refusal comes before anything is written: no request reached the simulated session.
  EXPECT_TRUE(k.session.requests.empty());
}

TEST_F(EnvIO, EncodeIntoCallerBuffer) {
  Msg m;
  uint8_t room[64];
  // `len` goes in as the capacity and comes back as the size needed. With 10 bytes of room the
  // call fails but reports 40, the 12-byte envelope plus the 28-byte body, and the retry with 64
  // bytes succeeds.
  uint32_t len = 10;
  EXPECT_EQ(ENOMEM, rtslib_msg_idl_encode_pa(h, &m.b, room, &len));
  EXPECT_EQ(40u, len);
  len = sizeof room;
  EXPECT_EQ(0, rtslib_msg_idl_encode_pa(h, &m.b, room, &len));
  EXPECT_EQ(40u, len);
  // A capacity of zero and a null buffer are parameter errors, not a lack of room. Each leaves one
  // report, which makes the two counted at the end.
  len = 0;
  EXPECT_EQ(EINVAL, rtslib_msg_idl_encode_pa(h, &m.b, room, &len));
  EXPECT_EQ(EINVAL, rtslib_msg_idl_encode_pa(h, &m.b, nullptr, &len));
  EXPECT_EQ(2u, k.rec.count("rtslib: ERROR Invalid parameters"));
}

TEST_F(EnvIO, LargeMessageIsEncodedWhole) {
  Msg m(2000); // about 32 KB of IDR
  Encoded e(h, &m.b);
  EXPECT_GT(e.len, (uint32_t)RTSLIB_MSG_MAX);
  uint8_t room[64];
  // Even a buffer far too small yields the full size, which must agree with the length from the
  // allocating encoder.
  uint32_t need = sizeof room;
  EXPECT_EQ(ENOMEM, rtslib_msg_idl_encode_pa(h, &m.b, room, &need));
  EXPECT_EQ(need, e.len);
  EXPECT_EQ(e.len, rtslib_msglen);
  void *out = nullptr;
  ASSERT_EQ(0, rtslib_msg_idl_decode(h, e.buf, e.len, &out, nullptr));
  auto *d = static_cast<rts_base *>(out);
  ASSERT_EQ(2000u, d->hdr.rtsh_info_len);
  // Element 1999 holds its own index, so a list cut short or shifted on the way would show here.
  EXPECT_EQ(1999u, d->hdr.rtsh_info[1999]->member.s32);
  rtslib_msg_idl_release(h, out);
}

struct PeekCase {
  const char *hex;
  const char *report; // "" for none
};

// Covers input refused before any body is decoded. Three bytes cannot hold the 4-byte magic; six
// hold a nonzero magic but not the length word after it. A zero first word is refused without a
// report, whether the input is short or long.
TEST_F(EnvIO, DecodeRefusesWhatItCannotPeek) {
  const PeekCase cases[] = {
      {"00 00 00", "rtslib: ERROR Failed to peek magic"},
      {"01 00 00 00 00 00", "rtslib: ERROR Failed to peek message"},
      {"00 00 00 00 00 00", ""},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", ""},
  };
  for (auto &c : cases) {
    // Reports pile up in the fixture, so they are cleared for each case before the count of one is
    // checked.
    k.rec.reports.clear();
    auto b = unhex(c.hex);
    // The address of `b` serves as a marker: finding it unchanged afterwards shows that the output
    // pointer was not written.
    void *out = &b;
    EXPECT_EQ(EOPNOTSUPP, rtslib_msg_idl_decode(h, b.data(), b.size(), &out, nullptr)) << c.hex;
    EXPECT_EQ(&b, out) << "output written on failure";
    if (*c.report) {
      ASSERT_EQ(1u, k.rec.reports.size()) << c.hex;
      EXPECT_EQ(c.report, k.rec.reports[0].text);
    } else {
      EXPECT_TRUE(k.rec.reports.empty()) << k.rec.joined();
    }
  }
}

// Separates broken messages from those that are not for this decoder: the first give EINVAL and
// one report, the second EOPNOTSUPP and none. The level depends on the encoding: a garbled IDR
// body is reported as debug, a garbled TLV body as an error.
TEST_F(EnvIO, DecodeResultsMapToErrno) {
  struct Case {
    const char *hex;
    int err;
    uint32_t level;
    const char *report;
  } cases[] = {
      // kind 0 with a body of 8 bytes: garbled.
      {"22 50 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", EINVAL, RTSLIB_DEBUG,
       "rtslib: DEBUG IDL IDR Decode Error -1(Garbled Message)"},
      // TLV envelope whose body item overruns.
      {"11 50 00 00 08 00 00 00 00 00 00 00 01 00 00 00 ff 00 00 00", EINVAL, RTSLIB_ERROR,
       "rtslib: ERROR IDL TLV Decode Error -1(Garbled Message)"},
      // Another magic in the first word.
      {"33 50 00 00 00 00 00 00 00 00 00 00", EOPNOTSUPP, 0, ""},
      // A well-formed envelope of a kind without a body: no message.
      {"22 50 00 00 00 00 00 00 03 00 00 00", EOPNOTSUPP, 0, ""},
  };
  for (auto &c : cases) {
    k.rec.reports.clear();
    auto b = unhex(c.hex);
    void *out = nullptr;
    EXPECT_EQ(c.err, rtslib_msg_idl_decode(h, b.data(), b.size(), &out, nullptr)) << c.hex;
    EXPECT_EQ(nullptr, out);
    if (*c.report) {
      ASSERT_EQ(1u, k.rec.reports.size()) << c.hex << k.rec.joined();
      EXPECT_EQ(c.level, k.rec.reports[0].level);
      EXPECT_EQ(c.report, k.rec.reports[0].text);
    } else {
      EXPECT_TRUE(k.rec.reports.empty()) << k.rec.joined();
    }
  }
}

TEST_F(EnvIO, LengthFieldIsTheBytesDecoded) {
  Msg m(3);
  // The sender's value is deliberately wrong. The decoder replaces it with the number of bytes it
  // consumed, envelope included, so 999 must not survive the round trip.
  m.b.hdr.rtsh_msglen = 999;
  Encoded e(h, &m.b);
  void *out = nullptr;
  ASSERT_EQ(0, rtslib_msg_idl_decode(h, e.buf, e.len, &out, nullptr));
  EXPECT_EQ(e.len, static_cast<rts_base *>(out)->hdr.rtsh_msglen);
  rtslib_msg_idl_release(h, out);
}

TEST_F(EnvIO, TlvMaskLiesInTheMessageBlock) {
  Msg m(2);
  rts_base_mask mask{};
  // Passing a mask is what selects the TLV encoding; the same call with a null mask produces IDR.
  mask.w0 = 1;
  mask.hdr_mask.w0 = ~0u;
  Encoded e(h, &m.b, &mask);
  ASSERT_EQ(RTSLIB_MAGIC_TLV, rtslib::get32(e.buf));
  void *out = nullptr, *omask = nullptr;
  ASSERT_EQ(0, rtslib_msg_idl_decode(h, e.buf, e.len, &out, &omask));
  ASSERT_NE(nullptr, omask);
  auto *base = static_cast<uint8_t *>(out);
  auto *mk = static_cast<uint8_t *>(omask);
  // The mask must lie strictly after the message and inside the same heap block, because only
  // `out` is released below.
  EXPECT_GT(mk, base);
  EXPECT_LT(mk, base + malloc_usable_size(out));
  auto *dm = static_cast<rts_base_mask *>(omask);
  EXPECT_EQ(1u, dm->w0 & 1);
  EXPECT_EQ(7u, static_cast<rts_base *>(out)->hdr.rtsh_seq);
  rtslib_msg_idl_release(h, out); // frees the mask with it (checked by the leak checker)
}

TEST_F(EnvIO, LargeIdrReplyGetsFirstArenaOfItsSizePlusOneK) {
  // One generic element whose byte string brings the message to 20,000 bytes.
  Msg m(1);
  m.infos[0].info_type = kInfoGeneric;
  uint8_t room[4];
  uint32_t base = sizeof room;
  // The call is meant to fail: with 4 bytes of room it stores the size of the message with an
  // empty byte string in `base`. Filling the string with 20,000 minus that size gives exactly the
  // wanted total.
  rtslib_msg_idl_encode_pa(h, &m.b, room, &base);
  std::vector<uint8_t> data(20000 - base, 0xab);
  m.infos[0].member.iftlv_generic.data = data.data();
  m.infos[0].member.iftlv_generic.len = (uint32_t)data.size();
  Encoded e(h, &m.b);
  ASSERT_EQ(20000u, e.len);
  void *out = nullptr;
  ASSERT_EQ(0, rtslib_msg_idl_decode(h, e.buf, e.len, &out, nullptr));
  size_t usable = malloc_usable_size(out);
  // 20,000 plus 1,024 is 21,024. The slack of 64 allows for the allocator rounding the block up.
  EXPECT_GE(usable, 21024u);
  EXPECT_LT(usable, 21024u + 64);
  EXPECT_EQ(0u, k.rec.count("Insufficient buffer"));
  auto *d = static_cast<rts_base *>(out);
  EXPECT_EQ(0xab, d->hdr.rtsh_info[0]->member.iftlv_generic.data[data.size() - 1]);
  rtslib_msg_idl_release(h, out);
}

TEST_F(EnvIO, ArenaGrowsByOneKPerPass) {
  Msg m(100); // 1,240 bytes on the wire, about 21,700 in memory
  Encoded e(h, &m.b);
  void *out = nullptr;
  ASSERT_EQ(0, rtslib_msg_idl_decode(h, e.buf, e.len, &out, nullptr));
  size_t passes = k.rec.count("rtslib: DEBUG Insufficient buffer. Growing the buffer");
  // The first arena has 16,384 bytes, so about 21,700 leaves some 5,300 to gain, which takes more
  // than five steps of 1,024.
  EXPECT_GE(passes, 5u);
  EXPECT_EQ(0u, k.rec.count("IDL IDR Decode Error")) << "silent while growing";
  size_t usable = malloc_usable_size(out);
  EXPECT_GE(usable, 16384u + 1024 * passes);
  EXPECT_LT(usable, 16384u + 1024 * passes + 64);
  rtslib_msg_idl_release(h, out);
}

TEST_F(EnvIO, GrowingStopsAfterItsPassLimit) {
  // 25,000 elements need about 5.4 MB decoded: more than the first arena
  // (300 KB) and 4,096 steps of 1 KB together.
  Msg m(25000);
  Encoded e(h, &m.b);
  void *out = nullptr;
  // The first arena of about 301,000 bytes plus 4,096 steps of 1,024 ends near 4.5 MB, still short
  // of the need. Decoding gives up with ENOMEM and leaves the output null.
  EXPECT_EQ(ENOMEM, rtslib_msg_idl_decode(h, e.buf, e.len, &out, nullptr));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(size_t(RTSLIB_ARENA_MAX_PASSES),
            k.rec.count("Insufficient buffer. Growing the buffer"));
}

TEST_F(EnvIO, CallerArenaIsOnePass) {
  Msg m(100);
  Encoded e(h, &m.b);
  // The 100 elements need about 21,700 bytes decoded, so 4,096 fails and 64 KB is ample. A
  // caller's arena is not grown, and running out is reported as a decode error, unlike in the
  // growing case.
  std::vector<uint8_t> small(4096), big(64 * 1024);
  void *out = nullptr;
  EXPECT_EQ(ENOMEM,
            rtslib_msg_idl_decode_pa(h, e.buf, e.len, &out, nullptr, small.data(), small.size()));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(1u, k.rec.count("rtslib: DEBUG IDL IDR Decode Error -2(Allocation Failure)"));
  ASSERT_EQ(0, rtslib_msg_idl_decode_pa(h, e.buf, e.len, &out, nullptr, big.data(), big.size()));
  EXPECT_EQ(big.data(), out); // the body is the arena's first allocation
  // The result lives inside `big`, so it is not released and is valid only as long as that vector.
  EXPECT_EQ(99u, static_cast<rts_base *>(out)->hdr.rtsh_info[99]->member.s32);
}

TEST_F(EnvIO, WriteAndReadThroughTheKernel) {
  for (auto dialect : {rts::sim::Config::kSame, rts::sim::Config::kTlv}) {
    k.session.cfg.reply_dialect = dialect;
    Msg m(0, RTM_OP_GET, 41);
    ASSERT_EQ(0, rtslib_msg_write_idl(h, &m.b, nullptr));
    ASSERT_FALSE(k.session.requests.empty());
    // The request is IDR in both rounds since no mask is passed; only the reply's encoding changes
    // with the setting.
    EXPECT_EQ(RTSLIB_MAGIC_IDR, rtslib::get32(k.session.requests.back().data()));
    void *out = nullptr;
    ASSERT_EQ(0, rtslib_msg_read_idl(h, &out, nullptr)) << k.rec.joined();
    EXPECT_EQ(41u, static_cast<rts_base *>(out)->hdr.rtsh_seq);
    // The length follows the encoding of the reply, not of the request: the same header takes 40
    // bytes in IDR and 140 in TLV.
    EXPECT_EQ(uint32_t(dialect == rts::sim::Config::kTlv ? 140 : 40),
              static_cast<rts_base *>(out)->hdr.rtsh_msglen);
    rtslib_msg_idl_release(h, out);
  }
  // Long read; a TLV request answered in IDR.
  k.session.cfg.reply_dialect = rts::sim::Config::kIdr;
  Msg m(0, 5, 42);
  rts_base_mask mask{};
  mask.w0 = 1;
  mask.hdr_mask.w0 = ~0u;
  ASSERT_EQ(0, rtslib_msg_write_idl(h, &m.b, &mask));
  EXPECT_EQ(RTSLIB_MAGIC_TLV, rtslib::get32(k.session.requests.back().data()));
  // `om` starts as a non-null marker so that the check below proves the read clears it.
  void *out = nullptr, *om = &out;
  ASSERT_EQ(0, rtslib_long_msg_read_idl(h, &out, &om));
  EXPECT_EQ(nullptr, om); // IDR carries no mask
  EXPECT_EQ(42u, static_cast<rts_base *>(out)->hdr.rtsh_seq);
  EXPECT_EQ(5u, static_cast<rts_base *>(out)->hdr.rtsh_op);
  rtslib_msg_idl_release(h, out);
}

TEST_F(EnvIO, OtherOpsGetNoReplyAndRawMessagesAreRefused) {
  Msg m(0, 2);
  ASSERT_EQ(0, rtslib_msg_write_idl(h, &m.b, nullptr));
  void *out = nullptr;
  // Op 2 is accepted by the write but produces no reply, so the read finds nothing waiting and
  // returns EAGAIN.
  EXPECT_EQ(EAGAIN, rtslib_msg_read_idl(h, &out, nullptr));
  ASSERT_EQ(0, k.attach.inject(rts::sim::raw_message(6, 4, h->seq, 24)));
  EXPECT_EQ(EOPNOTSUPP, rtslib_msg_read_idl(h, &out, nullptr));
  EXPECT_EQ(nullptr, out);
}

// The first add reserves the whole pointer array at the cursor, and later adds only fill slots.
// The cursor therefore ends 128 pointers past its start, 1,024 bytes where a pointer has 8. The
// list stores the address it is given, so the same element may be added repeatedly.
TEST(InfoList, HoldsAtMost128PointerWideSlots) {
  std::vector<uint8_t> block(RTSLIB_MSG_MAX);
  auto *m = reinterpret_cast<rts_base *>(block.data());
  uint8_t *cursor = block.data() + sizeof(rts_base);
  uint8_t *list_at = cursor;
  rts_msg_info e{};
  for (int i = 0; i < 128; i++)
    ASSERT_EQ(0, rtsm_info_user_add(m, &e, &cursor)) << i;
  EXPECT_EQ(ENOMEM, rtsm_info_user_add(m, &e, &cursor));
  EXPECT_EQ(128u, m->hdr.rtsh_info_len);
  EXPECT_EQ(reinterpret_cast<rts_msg_info **>(list_at), m->hdr.rtsh_info);
  // The list takes 128 pointers, not a fixed 512 bytes.
  EXPECT_EQ(list_at + 128 * sizeof(void *), cursor);
  EXPECT_EQ(&e, m->hdr.rtsh_info[127]);

  // Without an existing list the add needs a cursor to place one. A null cursor, or a pointer to a
  // null one, gives ENOMEM and leaves the header without a list.
  rts_base fresh{};
  uint8_t *null_cursor = nullptr;
  EXPECT_EQ(ENOMEM, rtsm_info_user_add(&fresh, &e, &null_cursor));
  EXPECT_EQ(ENOMEM, rtsm_info_user_add(&fresh, &e, nullptr));
  EXPECT_EQ(nullptr, fresh.hdr.rtsh_info);
}

TEST(Peek, MagicAndLength) {
  const uint8_t b[] = {0x22, 0x50, 0, 0, 0x10, 0, 0, 0};
  uint32_t w = 0;
  EXPECT_EQ(nullptr, rtslib_idl_peek_magic(&w, b, 3));
  EXPECT_EQ(&w, rtslib_idl_peek_magic(&w, b, 4));
  EXPECT_EQ(0x5022u, w);
  // The length word occupies bytes 4 to 7, so 7 bytes are too few and 8 suffice. The result is the
  // size of the whole message: 0x10 for the body plus 12 for the envelope gives 28.
  EXPECT_EQ(nullptr, rtslib_idl_peek_length(&w, b, 7));
  EXPECT_EQ(&w, rtslib_idl_peek_length(&w, b, 8));
  EXPECT_EQ(28u, w);
}

} // namespace
