// Shared pieces of the interface requests.
#include "ifreq.h"

#include <cerrno>
#include <cstring>

#include "wire.h"

namespace rtslib {

// Builds interface requests in a message block and finds their replies among the incoming
// messages. req_block prepares the block, copy_name and place_addr append variable parts at its
// cursor, and get_exchange sends it, frees it and waits in read_reply. Raw requests go through
// fill_raw_hdr and raw_exchange, which takes the next message as the answer without matching it.
// The cursor helpers do not compare against end, so callers must keep the whole request within
// RTSLIB_MSG_MAX.
bool req_block(rtslib_cookie *h, size_t size, ReqBlock *b) {
  b->base = static_cast<uint8_t *>(rtslib_msg_malloc(h));
  if (!b->base) return false;
  b->end = b->base + RTSLIB_MSG_MAX;
  b->cursor = align_up(b->base + size, alignof(void *));
  return true;
}

void copy_name(ReqBlock *b, const char *name, size_t max, uint8_t **dst, uint32_t *len) {
  size_t n = strnlen(name, max);
  memcpy(b->cursor, name, n);
  b->cursor[n] = 0;
  *dst = b->cursor;
  *len = (uint32_t)n + 1;
  // A 4-character name takes 5 bytes with its NUL and moves the cursor by 8, so a cursor that was
  // a multiple of 4 stays one.
  b->cursor += round4((uint32_t)n + 1);
}

void place_addr(ReqBlock *b, const void *sa, uint32_t bound, sockaddr_idl **field,
                uint32_t *count) {
  auto *s = static_cast<const uint8_t *>(sa);
  // Without an address, *field and *count keep the values the caller gave them.
  if (!s || s[0] == 0) return;
  uint32_t n = s[0] < bound ? s[0] : bound;
  // copy_name leaves the cursor at a multiple of 4, which may be too little for a record that
  // holds a pointer.
  b->cursor = align_up(b->cursor, alignof(sockaddr_idl));
  auto *rec = reinterpret_cast<sockaddr_idl *>(b->cursor);
  b->cursor += sizeof(sockaddr_idl);
  memcpy(b->cursor, s, n);
  rec->sa = b->cursor;
  rec->sa_len = n;
  b->cursor += round4(n);
  *field = rec;
  *count = 1;
}

void fill_hdr(rts_hdr *hd, uint8_t type, uint8_t op, uint32_t seq, uint32_t msglen,
              uint16_t hdrlen) {
  // The entry for a type sits one past its number: type 6 reads index 7. The type must therefore
  // stay below 109 to remain inside the 110 entries.
  hd->rtsh_version = rtslib_version_vector[type + 1];
  hd->rtsh_type = type;
  hd->rtsh_op = op;
  hd->rtsh_seq = seq;
  hd->rtsh_msglen = msglen;
  hd->rtsh_hdrlen = hdrlen;
}

// Magic, flags, id and spare are not written, so m must arrive zeroed for them to be 0.
void fill_raw_hdr(uint8_t *m, uint8_t type, uint8_t op, uint32_t seq, uint32_t msglen,
                  uint16_t hdrlen) {
  m[RTSH_OFF_VERSION] = rtslib_version_vector[type + 1];
  m[RTSH_OFF_TYPE] = type;
  m[RTSH_OFF_OP] = op;
  put32(m + RTSH_OFF_MSGLEN, msglen);
  put32(m + RTSH_OFF_SEQ, seq);
  put16(m + RTSH_OFF_HDRLEN, hdrlen);
}

namespace {
void ignore_seq(rtslib_cookie *, void *, uint32_t, uint32_t) {}
} // namespace

int read_reply(rtslib_cookie *h, uint32_t kind, uint32_t seq, void **msg, void **mask) {
  *msg = nullptr;
  if (mask) *mask = nullptr;
  int decode_err = 0;
  // The bound is inclusive: 32 messages may be passed over and the 33rd can still be the reply.
  for (int i = 0; i <= RTSLIB_REPLY_SKIP_MAX; i++) {
    // A raw message here is not the reply: its sequence is not checked or
    // reported, and the connection's counter stays as it is.
    rtslib_seq_cb_t cb = h->seq_cb;
    uint32_t saved_seq = h->seq;
    h->seq_cb = ignore_seq;
    void *raw = nullptr;
    uint32_t len = 0;
    int r = rtslib_long_msg_read(h, &raw, &len);
    h->seq_cb = cb;
    h->seq = saved_seq;
    // A result of -2 does not end the wait; that message fails the candidate test and is dropped.
    // If reads run dry after a candidate failed to decode, the decode error is returned because it
    // says more than EAGAIN.
    if (r && r != -2) return r == EAGAIN && decode_err ? decode_err : r;
    auto *m = static_cast<const uint8_t *>(raw);
    // The order matters: the length test guards the reads of the words at 0 and 8, which need 12
    // bytes.
    bool candidate =
        r == 0 && len >= RTSLIB_ENV_HDR_LEN && is_enveloped(get32(m)) && get32(m + 8) == kind;
    if (!candidate) {
      rtslib_msg_free(h, raw);
      continue;
    }
    void *d = nullptr, *dm = nullptr;
    r = rtslib_msg_idl_decode(h, raw, len, &d, mask ? &dm : nullptr);
    rtslib_msg_free(h, raw);
    if (r) {
      decode_err = r;
      continue;
    }
    // The sequence is known only after decoding, so a reply of the right kind to another request
    // is released here.
    if (static_cast<rts_hdr *>(d)->rtsh_seq != seq) {
      rtslib_msg_idl_release(h, d);
      continue;
    }
    *msg = d;
    if (mask) *mask = dm;
    return 0;
  }
  return EAGAIN;
}

int get_exchange(rtslib_cookie *h, ReqBlock *b, uint32_t kind, uint32_t seq, void **msg,
                 void **mask) {
  int r = rtslib_msg_write_idl(h, b->base, nullptr);
  // The block is freed whether or not the write succeeded. Pointers into it, including the cursor,
  // are dead from here on.
  rtslib_msg_free(h, b->base);
  b->base = nullptr;
  if (r) return r;
  return read_reply(h, kind, seq, msg, mask);
}

bool list_holds(const rtslib_msg_list *l, uint8_t type) {
  return l && l->type == type && (l->kind == RTSLIB_LIST_DECODED || l->kind == RTSLIB_LIST_ADDED);
}

void *list_record(const rtslib_msg_list *l, uint32_t i, uint8_t type) {
  if (!list_holds(l, type) || !l->items || i >= l->count) return nullptr;
  return l->items[i];
}

int raw_exchange(rtslib_cookie *h, void *req, uint32_t len, void **reply) {
  int r = rtslib_write(h, req, len);
  // The request is consumed on success and failure alike, so the caller must not free it again.
  // *reply is assigned only when 0 is returned.
  rtslib_msg_free(h, req);
  if (r) return r;
  void *rep = nullptr;
  r = rtslib_long_msg_read(h, &rep, nullptr);
  if (r) {
    rtslib_msg_free(h, rep);
    return r;
  }
  *reply = rep;
  return 0;
}

} // namespace rtslib
