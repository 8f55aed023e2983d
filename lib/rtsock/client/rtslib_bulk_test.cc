// Bulk transfers against the stand-in kernel, message lists and the
// interface dump.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <quarn/rtslib_idl.h>

#include "rtslib_sim_fixture.h"
#include "wire.h"

using namespace rtslib_test;

namespace {

// A vector of kind-0 requests; `ask` says which entries want a reply (gets).
struct Vec {
  std::vector<rts_base> msgs;
  std::vector<rtslib_bulk_iov> iov;
  // Both vectors get their final size here and are not resized in this struct. The loop stores
  // addresses of their elements in iov, so growing either vector later, or copying a Vec, would
  // leave entries pointing at the wrong memory.
  explicit Vec(const std::vector<bool> &ask) : msgs(ask.size()), iov(ask.size()) {
    for (size_t i = 0; i < ask.size(); i++) {
      msgs[i] = rts_base{};
      msgs[i].hdr.rtsh_op = ask[i] ? RTM_OP_GET : 2;
      // Sequence numbers identify the entry a reply belongs to: entry 0 sends 100 and entry 2
      // sends 102, which the tests compare with reply_seq.
      msgs[i].hdr.rtsh_seq = 100 + (uint32_t)i;
      iov[i].msg = &msgs[i];
      // A reply pointer aimed at itself is a marker: it is not null, so a reply is wanted, and it
      // equals no real message, so an entry the library did not fill can be told apart. Null means
      // that no reply is wanted.
      iov[i].reply = ask[i] ? &iov[i].reply : nullptr;
    }
  }
  // False both for an entry that asked for nothing (null) and for one that still holds its own
  // address as the marker.
  bool replied(size_t i) const { return iov[i].reply && iov[i].reply != &iov[i].reply; }
  // Call this only when replied(i) is true; otherwise it would read through null or through the
  // marker.
  uint32_t reply_seq(size_t i) const { return static_cast<rts_base *>(iov[i].reply)->hdr.rtsh_seq; }
  // Skips the markers, because they point into the iov vector and are no messages. The pointers
  // are not cleared, so call it once for each Vec.
  void release(rtslib_cookie *h) {
    for (size_t i = 0; i < iov.size(); i++)
      if (replied(i)) rtslib_msg_idl_release(h, iov[i].reply);
  }
};

// Starts each test on a connected handle with bulk mode already on.
struct Bulk : Connected {
  void SetUp() override {
    Connected::SetUp();
    ASSERT_EQ(0, rtslib_set_sync_mode(h, RTS_SYNC_BULK_ENABLE));
    // Drops what the setup reported, so that the counts in the tests cover only their own calls.
    k.rec.reports.clear();
  }
};

TEST(SyncMode, RefusedSettingsAndSecondEnable) {
  Kernel k;
  rtslib_cookie *h = k.open();
  ASSERT_NE(nullptr, h);
  // The bulk buffer can be resized only while bulk mode is on, so the same call that is refused
  // here succeeds further down.
  EXPECT_EQ(EINVAL, rtslib_set_bulk_buffer(h, 4096)); // mode off
  EXPECT_EQ(-1, rtslib_set_sync_mode(h, 2));
  EXPECT_EQ(1u,
            k.rec.count("rtslib: ERROR rtslib_set_sync_mode: Unsupported setting for sync mode 2"));
  EXPECT_EQ(0, rtslib_set_sync_mode(h, 1));
  EXPECT_EQ(1u, k.session.sync_mode);
  EXPECT_NE(nullptr, h->wbuf_data);
  // Equal start and end pointers mean that the new write buffer holds nothing yet.
  EXPECT_EQ(h->wbuf_data, h->wbuf_end);
  // Enabling twice is an error and not a harmless repeat; the mode has to be switched off before
  // it can be enabled again.
  EXPECT_EQ(-1, rtslib_set_sync_mode(h, 1));
  EXPECT_EQ(1u,
            k.rec.count(
                "rtslib: ERROR rtslib_set_sync_mode: RTS_SYNC_BULK_ENABLE has already been set!"));
  EXPECT_EQ(0, rtslib_set_bulk_buffer(h, 4096));
  EXPECT_EQ(4096u, h->wbuf_sz);
  EXPECT_EQ(0, rtslib_set_sync_mode(h, 0));
  EXPECT_EQ(0u, k.session.sync_mode);
  EXPECT_EQ(-1, rtslib_set_sync_mode(nullptr, 1));
  // The mode was switched off above, so this enable gets past the check for a second enable and
  // fails in the socket option itself.
  k.session.cfg.setopt_errno = EPERM;
  EXPECT_EQ(-1, rtslib_set_sync_mode(h, 1));
  EXPECT_EQ(1u, k.rec.count("Failed to set sync mode"));
}

TEST_F(Bulk, OneWriteAllRepliesInOrder) {
  // The entry in the middle wants no reply, so the second reply has to go to entry 2 and not to
  // entry 1.
  Vec v({true, false, true});
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 3, v.iov.data(), nullptr)) << k.rec.joined();
  EXPECT_EQ(3u, k.session.requests.size());
  EXPECT_TRUE(v.replied(0));
  EXPECT_FALSE(v.replied(1));
  EXPECT_EQ(nullptr, v.iov[1].reply);
  EXPECT_EQ(100u, v.reply_seq(0));
  EXPECT_EQ(102u, v.reply_seq(2));
  for (auto &e : v.iov) {
    EXPECT_EQ(0u, e.write_err);
    EXPECT_EQ(0u, e.read_err);
  }
  v.release(h);
}

TEST_F(Bulk, PackedRepliesAreSplitInOrder) {
  // Three replies are due. Packs of 2 leave one reply over for another read, while a pack of 3
  // holds them all.
  for (uint32_t pack : {2u, 3u}) {
    k.session.cfg.pack_replies = pack;
    // Entry 2 asks for nothing, so the splitting must also step over an entry inside a pack.
    Vec v({true, true, false, true});
    ASSERT_EQ(0, rtslib_msg_writev_idl(h, 4, v.iov.data(), nullptr)) << k.rec.joined();
    ASSERT_TRUE(v.replied(0) && v.replied(1) && v.replied(3)) << k.rec.joined();
    EXPECT_EQ(100u, v.reply_seq(0));
    EXPECT_EQ(101u, v.reply_seq(1));
    EXPECT_EQ(103u, v.reply_seq(3));
    v.release(h);
  }
}

TEST_F(Bulk, RefusedSecondMessage) {
  // The position counts from 0, so 1 refuses the second message.
  k.session.cfg.bulk_refuse = 1;
  k.session.cfg.bulk_refuse_errno = EINVAL;
  Vec v({true, true, true});
  // The call returns 0 although a message was refused; the caller has to look at write_err in the
  // entries.
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 3, v.iov.data(), nullptr));
  EXPECT_EQ(1u, k.session.requests.size()); // the third was never sent
  EXPECT_TRUE(v.replied(0));
  EXPECT_EQ(0u, v.iov[0].write_err);
  EXPECT_EQ(uint32_t(EINVAL), v.iov[1].write_err);
  EXPECT_FALSE(v.replied(1));
  EXPECT_FALSE(v.replied(2));
  // The unsent third entry shows no error either, so a zero write_err alone does not prove that a
  // message went out. The refused entry before it marks where sending stopped.
  EXPECT_EQ(0u, v.iov[2].write_err);
  // The handle also keeps the last refusal: its errno and the position of the message.
  rtslib_bulkw_info bi{};
  ASSERT_EQ(0, rtslib_get_bulkw_info(h, &bi));
  EXPECT_EQ(uint32_t(EINVAL), bi.err);
  EXPECT_EQ(1u, bi.pos);
  v.release(h);
}

TEST_F(Bulk, RefusedFirstMessageReadsNothing) {
  k.session.cfg.bulk_refuse = 0;
  k.session.cfg.bulk_refuse_errno = ENOSPC;
  Vec v({true, true});
  // No message was accepted, so no reply can be due, and waiting for one would be wrong. The call
  // still returns 0.
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 2, v.iov.data(), nullptr));
  EXPECT_TRUE(k.session.requests.empty());
  EXPECT_EQ(uint32_t(ENOSPC), v.iov[0].write_err);
  EXPECT_EQ(&v.iov[0].reply, v.iov[0].reply); // left as it was
  EXPECT_EQ(&v.iov[1].reply, v.iov[1].reply);
}

TEST_F(Bulk, FailedWriteMarksTheMessageTheKernelNames) {
  k.session.cfg.write_errno = ENOBUFS;
  Vec v({true, true});
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 2, v.iov.data(), nullptr));
  // The error of the whole write lands on one entry and is not copied to the others in the batch.
  EXPECT_EQ(uint32_t(ENOBUFS), v.iov[0].write_err);
  EXPECT_EQ(0u, v.iov[1].write_err);
  EXPECT_FALSE(v.replied(0) || v.replied(1));
}

TEST_F(Bulk, SmallBufferMakesSeveralBatches) {
  // Room for one 40-byte message per batch: the refusal of the second
  // message comes at position 0 of its own write.
  ASSERT_EQ(0, rtslib_set_bulk_buffer(h, 60));
  k.session.cfg.bulk_refuse = 1;
  k.session.cfg.bulk_refuse_errno = EBUSY;
  Vec v({true, true, true});
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 3, v.iov.data(), nullptr));
  // The kernel counts within one write, so it reports 0 for what is entry 1 of the vector. The
  // library has to add the start of the batch before it marks an entry.
  EXPECT_EQ(0u, k.session.bulk_result[1]);
  EXPECT_TRUE(v.replied(0));
  EXPECT_EQ(uint32_t(EBUSY), v.iov[1].write_err);
  // A refusal also stops the batches after it: only entry 0 was accepted, and entry 2 was not
  // sent.
  EXPECT_EQ(1u, k.session.requests.size());
  v.release(h);
  // Without refusals, every message goes out in its own batch.
  k.session.cfg.bulk_refuse = -1;
  // The middle batch now has no reply to wait for, which must not hold up the third.
  Vec w({true, false, true});
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 3, w.iov.data(), nullptr));
  EXPECT_TRUE(w.replied(0) && w.replied(2));
  w.release(h);
}

TEST_F(Bulk, MisuseIsAnErrorNotSuccess) {
  Vec v({true});
  EXPECT_EQ(EINVAL, rtslib_msg_writev_idl(nullptr, 1, v.iov.data(), nullptr));
  EXPECT_EQ(EINVAL, rtslib_msg_writev_idl(h, 0, v.iov.data(), nullptr));
  EXPECT_EQ(EINVAL, rtslib_msg_writev_idl(h, 1, nullptr, nullptr));
  // Three calls were refused but two reports are counted: the call without a handle has no way to
  // reach this handle's recorder.
  EXPECT_EQ(2u, k.rec.count("rtslib_msg_writev_idl: Invalid input from caller", RTSLIB_FATAL));
  // The small size is accepted here and is found too small only when a transfer has to fit a
  // 40-byte message into it.
  ASSERT_EQ(0, rtslib_set_bulk_buffer(h, 10));
  EXPECT_EQ(EINVAL, rtslib_msg_writev_idl(h, 1, v.iov.data(), nullptr));
  EXPECT_EQ(1u,
            k.rec.count("Cookie buffer(10) not big enough for even one message(40)", RTSLIB_FATAL));
  EXPECT_TRUE(k.session.requests.empty());
  // A kind without a body is refused before anything is written.
  ASSERT_EQ(0, rtslib_set_bulk_buffer(h, 4096));
  v.msgs[0].hdr.rtsh_type = 3;
  EXPECT_EQ(EINVAL, rtslib_msg_writev_idl(h, 1, v.iov.data(), nullptr));
  // This error shows in both places, as the return value and in the entry, unlike a refusal by the
  // kernel, which leaves the return value at 0.
  EXPECT_EQ(uint32_t(EINVAL), v.iov[0].write_err);
  EXPECT_TRUE(k.session.requests.empty());

  // This handle is opened without bulk mode, so it has no write buffer.
  Kernel k2;
  rtslib_cookie *h2 = k2.open();
  EXPECT_EQ(EINVAL, rtslib_msg_writev_idl(h2, 1, v.iov.data(), nullptr));
  EXPECT_EQ(1u, k2.rec.count("iobuf not initialized for bulk write!", RTSLIB_FATAL));
}

TEST_F(Bulk, MissingReplyMarksTheEntry) {
  k.session.cfg.no_reply = true;
  Vec v({false, true});
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 2, v.iov.data(), nullptr));
  // The write went through and the call returns 0; the missing answer shows only in read_err.
  // Entry 0 wanted no reply, so the failed read belongs to entry 1.
  EXPECT_EQ(uint32_t(EAGAIN), v.iov[1].read_err);
  EXPECT_FALSE(v.replied(1));
  EXPECT_EQ(1u, k.rec.count("read error, return failure on msg 1"));
}

TEST_F(Bulk, TlvEntriesUseTheirMasks) {
  k.session.cfg.reply_dialect = rts::sim::Config::kSame;
  Vec v({true, true});
  rts_base_mask m{};
  m.w0 = 1;
  m.hdr_mask.w0 = ~0u;
  // The array works in both directions. On entry, a mask selects the TLV form for that message and
  // null selects the IDR form; afterwards the slot holds the mask of the reply, or null.
  void *masks[2] = {&m, nullptr};
  ASSERT_EQ(0, rtslib_msg_writev_idl(h, 2, v.iov.data(), masks));
  ASSERT_EQ(2u, k.session.requests.size());
  EXPECT_EQ(RTSLIB_MAGIC_TLV, rtslib::get32(k.session.requests[0].data()));
  EXPECT_EQ(RTSLIB_MAGIC_IDR, rtslib::get32(k.session.requests[1].data()));
  ASSERT_TRUE(v.replied(0) && v.replied(1));
  EXPECT_NE(nullptr, masks[0]); // the TLV reply's mask
  // The slot must have been replaced, since the caller's own mask lives on the stack and describes
  // the request.
  EXPECT_NE(&m, masks[0]);
  EXPECT_EQ(nullptr, masks[1]);
  v.release(h);
}

// ---- message lists ----

rts::sim::Bytes idr_kind0(uint32_t seq, uint8_t version = 0) {
  auto b = unhex("22 50 00 00 1c 00 00 00 00 00 00 00");
  // The header takes 12 bytes and its length field, hex 1c, is 28, which together make the 40
  // bytes of one message.
  b.resize(40, 0);
  b[16] = version;
  memcpy(&b[24], &seq, 4);
  return b;
}

rts::sim::Bytes cat(std::initializer_list<rts::sim::Bytes> parts) {
  rts::sim::Bytes out;
  for (auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the envelope by value, so the caller's bytes stay as they are, and overwrites the kind at
// offset 8.
rts::sim::Bytes kind_of(rts::sim::Bytes env, uint32_t kind) {
  memcpy(&env[8], &kind, 4);
  return env;
}

TEST(MsgList, FillinSplitsEnvelopedAndRaw) {
  Kernel k;
  rtslib_cookie *h = k.open();
  rts::sim::Bytes env;
  for (uint32_t s = 1; s <= 3; s++) {
    auto m = idr_kind0(s);
    env.insert(env.end(), m.begin(), m.end());
  }
  rtslib_msg_list *l = rtslib_msg_list_alloc(h);
  // The items are decoded into messages of their own, so the list does not take over env, which
  // its vector frees.
  ASSERT_EQ(0, rtslib_msg_list_fillin(h, l, env.size(), env.data()));
  EXPECT_EQ(RTSLIB_LIST_DECODED, l->kind);
  ASSERT_EQ(3, l->count);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(uint32_t(i + 1),
              static_cast<rts_base *>(rtslib_msg_list_get_by_index(l, i))->hdr.rtsh_seq);
  // Indexes run from 0 to count - 1; one below or above gives null and reads nothing.
  EXPECT_EQ(nullptr, rtslib_msg_list_get_by_index(l, -1));
  EXPECT_EQ(nullptr, rtslib_msg_list_get_by_index(l, 3));
  rtslib_msg_list_free(h, l);

  // A raw list takes its buffer over, so the buffer must be a heap block of its own and not the
  // storage of a vector.
  auto *raw = static_cast<uint8_t *>(malloc(72));
  for (uint32_t i = 0; i < 3; i++) {
    auto m = rts::sim::raw_message(6, 0, i, 24, 24, 2);
    memcpy(raw + 24 * i, m.data(), 24);
  }
  l = rtslib_msg_list_alloc(h);
  ASSERT_EQ(0, rtslib_msg_list_fillin(h, l, 72, raw));
  EXPECT_EQ(RTSLIB_LIST_RAW, l->kind);
  ASSERT_EQ(3, l->count);
  // Raw items are not copied: item 2 is the address 2 * 24 = 48 bytes into the dump.
  EXPECT_EQ(raw + 48, rtslib_msg_list_get_by_index(l, 2));
  EXPECT_EQ(6, l->type);
  EXPECT_EQ(2, l->version);
  rtslib_msg_list_free(h, l); // frees the dump buffer with it
}

TEST(MsgList, FillinRefusesBadLengthsAndKeepsWhatDecoded) {
  Kernel k;
  rtslib_cookie *h = k.open();
  struct Case {
    const char *what;
    rts::sim::Bytes buf;
  } cases[] = {
      {"raw length 0", rts::sim::raw_message(6, 0, 1, 0)},
      {"raw length past the end", unhex("00 00 00 00 00 06 00 00 19 00 00 00 "
                                        "00 00 00 00 00 00 00 00 00 00 00 00")},
      {"no room for the length field", rts::sim::Bytes(6, 1)},
      {"envelope past the end", unhex("22 50 00 00 1c 00 00 00 00 00 00 00")},
      // Items a consumer would read past: each is at least its header, of
      // the dump's form and of one type.
      {"raw message shorter than its header", unhex("00 00 00 00 00 06 00 00 0c 00 00 00")},
      {"raw, then one shorter than its header",
       cat({rts::sim::raw_message(6, 0, 1, 24), unhex("00 00 00 00 00 06 00 00 0c 00 00 00")})},
      {"an envelope among raw messages", cat({rts::sim::raw_message(6, 0, 1, 24), idr_kind0(2)})},
      {"a raw message among envelopes", cat({idr_kind0(1), rts::sim::raw_message(6, 0, 2, 24)})},
      {"raw messages of two types",
       cat({rts::sim::raw_message(6, 0, 1, 24), rts::sim::raw_message(5, 0, 2, 24)})},
      {"envelopes of two kinds", cat({idr_kind0(1), kind_of(idr_kind0(2), 6)})},
  };
  for (auto &c : cases) {
    rtslib_msg_list *l = rtslib_msg_list_alloc(h);
    int r = rtslib_msg_list_fillin(h, l, c.buf.size(), c.buf.data());
    EXPECT_EQ(EINVAL, r) << c.what;
    // This holds even for the cases that begin with a good message: a dump of mixed forms or types
    // is refused as a whole.
    EXPECT_EQ(0, l->count);
    if (r == 0) l->items = nullptr; // a raw list would own the buffer
    rtslib_msg_list_free(h, l);
  }
  rtslib_msg_list *l = rtslib_msg_list_alloc(h);
  // The length of 0 is what gets refused; the list pointer merely serves as an address that is not
  // null.
  EXPECT_EQ(EINVAL, rtslib_msg_list_fillin(h, l, 0, l));
  // Two good messages, then a garbled one: the list keeps the two.
  rts::sim::Bytes d;
  for (auto &m : {idr_kind0(1), idr_kind0(2),
                  unhex("22 50 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")})
    d.insert(d.end(), m.begin(), m.end());
  // An error does not mean an empty list here. Decoding stops at the garbled item and the two
  // before it stay, so the caller must still free the list.
  EXPECT_EQ(EINVAL, rtslib_msg_list_fillin(h, l, d.size(), d.data()));
  EXPECT_EQ(2, l->count);
  rtslib_msg_list_free(h, l);
}

TEST(MsgList, AddChecksTypeAndGrows) {
  Kernel k;
  rtslib_cookie *h = k.open();
  rtslib_msg_list *l = rtslib_msg_list_alloc(h);
  for (int i = 0; i < 16; i++) {
    void *m = rtslib_msg_malloc(h);
    // The type byte is what an add compares; the first message added sets the type of the list.
    static_cast<uint8_t *>(m)[RTSH_OFF_TYPE] = 6;
    ASSERT_EQ(0, rtslib_msg_list_add(h, l, m));
  }
  EXPECT_EQ(0, l->room);
  void *other = rtslib_msg_malloc(h);
  static_cast<uint8_t *>(other)[RTSH_OFF_TYPE] = 7;
  // A refused message stays with the caller, which is why it can be changed and offered again
  // below.
  EXPECT_EQ(EINVAL, rtslib_msg_list_add(h, l, other));
  static_cast<uint8_t *>(other)[RTSH_OFF_TYPE] = 6;
  // The list is full at 16, so this add makes it grow; 17 slots are then used and 15 of 32 are
  // free.
  ASSERT_EQ(0, rtslib_msg_list_add(h, l, other));
  EXPECT_EQ(17, l->count);
  EXPECT_EQ(15, l->room); // 32 slots
  EXPECT_EQ(RTSLIB_LIST_ADDED, l->kind);
  EXPECT_EQ(EINVAL, rtslib_msg_list_add(h, l, nullptr));
  rtslib_msg_list_free(h, l);
}

TEST(MsgList, DumpOfMoreThanTheCountHoldsIsRefused) {
  Kernel k;
  rtslib_cookie *h = k.open();
  // One message more than the limit. The messages are otherwise well formed, at 24 bytes each, so
  // the refusal can come only from their number.
  const uint32_t n = RTSLIB_LIST_MAX + 1;
  auto *buf = static_cast<uint8_t *>(calloc(n, 24));
  for (uint32_t i = 0; i < n; i++) {
    uint32_t ml = 24;
    memcpy(buf + 24 * i + RTSH_OFF_MSGLEN, &ml, 4);
  }
  rtslib_msg_list *l = rtslib_msg_list_alloc(h);
  EXPECT_EQ(EINVAL, rtslib_msg_list_fillin(h, l, n * 24, buf));
  EXPECT_EQ(0, l->count);
  rtslib_msg_list_free(h, l);
  // After a refusal the buffer still belongs to the caller; had the list taken it over, this would
  // free it twice.
  free(buf);
}

TEST(IfDump, EnvelopedRawAndEmpty) {
  struct Case {
    uint32_t env, raw;
    int err;
    uint8_t kind;
  } cases[] = {{3, 0, 0, RTSLIB_LIST_DECODED}, {0, 3, 0, RTSLIB_LIST_RAW}, {0, 0, EINVAL, 0}};
  for (auto &c : cases) {
    rts::sim::Config cfg;
    cfg.dump_enveloped = c.env;
    cfg.dump_raw = c.raw;
    Kernel k(cfg);
    rtslib_cookie *h = k.open();
    rtslib_msg_list *l = nullptr;
    EXPECT_EQ(c.err, rtslib_ifxm_get_all(h, &l, 2));
    if (c.err) {
      // A failed dump hands out no list, so there is nothing to free before the next case.
      EXPECT_EQ(nullptr, l);
      continue;
    }
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(c.kind, l->kind);
    EXPECT_EQ(3, l->count);
    rtslib_msg_list_free(h, l);
  }
}

} // namespace
