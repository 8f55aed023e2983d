// Synchronous bulk transfers (vectors of enveloped messages per write, packed
// replies per read) and message lists, with the kernel's interface dump.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <quarn/rts_sys.h>
#include <quarn/rtslib_idl.h>

#include "wire.h"

#include "quarn/plat_const.h"

using rtslib::get32;
using rtslib::is_enveloped;

namespace {

// Packs enveloped messages into the cookie's send buffer, writes each batch in one go, and reads
// and decodes the replies it asked for before the next batch is built. Both buffers belong to the
// cookie and are set up by enabling the sync mode, which has to come first. Failures of single
// messages are recorded in the caller's vector. The second half gathers messages into lists, added
// one by one or taken from a dump buffer, and the interface dump is built on that; a list's kind
// decides what freeing it releases.
const char kSync[] = "rtslib_set_sync_mode";

rts_hdr *hdr_of(void *m) {
  return static_cast<rts_hdr *>(m);
}

// An entry asks for a reply by pointing its reply field at itself. Decoding overwrites the field
// with the message, so the mark has to be set again before the entry is reused.
bool asks_reply(const rtslib_bulk_iov &e) {
  return e.reply == &e.reply;
}

void set_iov_err(rtslib_cookie *h, rtslib_bulk_iov *iov, int count, int idx, bool write_side,
                 int err) {
  if (!iov || !h) {
    rtslib_err(h, RTSLIB_FATAL, "%s: NULL ptr: iov=%p, cookie=%p\n", "rtslib_set_iov_err",
               (void *)iov, (void *)h);
    return;
  }
  if (idx < 0 || idx >= count) {
    rtslib_err(h, RTSLIB_FATAL, "%s: attempt to write to idx %d when size of iov is %d\n",
               "rtslib_set_iov_err", idx, count);
    return;
  }
  // The recorded value must not be 0, which would read as success: a zero error falls back to
  // errno and then to EINVAL.
  if (!err) err = errno;
  if (!err) {
    err = EINVAL;
    rtslib_err(h, RTSLIB_ERROR, "%s: errno is 0 when non-zero is expected!\n",
               "rtslib_set_iov_err");
  }
  (write_side ? iov[idx].write_err : iov[idx].read_err) = (uint32_t)err;
}

// Sends wbuf_data..wbuf_end; *refused gets the marked entry, or -1.
void write_batch(rtslib_cookie *h, rtslib_bulk_iov *iov, int count, int first, int last,
                 int *refused) {
  *refused = -1;
  uint64_t span = (uint64_t)(h->wbuf_end - h->wbuf_data);
  // Checks the cookie's pointers against each other before the span is cast to 32 bits and handed
  // to the write.
  if (!h->wbuf_data || h->wbuf_end < h->wbuf_data || span > h->wbuf_sz) {
    rtslib_err(h, RTSLIB_FATAL, "%s: Invalid/Corrupted cookie\n", "rtslib_write_sys");
    set_iov_err(h, iov, count, first, true, EINVAL);
    *refused = first;
    return;
  }
  int r = rtslib_write(h, h->wbuf_data, (uint32_t)span);
  if (r == 0) return;
  rtslib_bulkw_info bi{};
  int idx = first, err = r;
  // A short write of a single message can concern only that message, so the kernel is not asked
  // which one failed.
  if (r == EIO && first == last) {
    // short write of a single message
  } else if (rtslib_get_bulkw_info(h, &bi) != 0) {
    rtslib_err(h, RTSLIB_ERROR,
               "%s: get_bulkw_info failed (%d) when rtslib_write_sys returned errno(%d)",
               "rtslib_write_bulk_iov", errno, r);
  } else {
    // The reported position counts from the start of the batch: with first = 10 and position 3,
    // entry 13 is marked. If the position cannot be had, the first entry is marked with the
    // write's own error.
    idx = first + (int)bi.pos;
    if (bi.err) err = (int)bi.err;
  }
  // Keeps a position beyond the batch from marking an entry that was not part of this write.
  if (idx > last) idx = last;
  set_iov_err(h, iov, count, idx, true, err);
  *refused = idx;
}

// Reads the replies of entries first..last, in order; *stop set on a failure
// that ends the vector write.
void read_batch(rtslib_cookie *h, rtslib_bulk_iov *iov, int count, void **masks, int first,
                int last, int expected, bool *stop) {
  const char *fn = "rtslib_read_and_decode_bulk_iov";
  if (first < 0 || last >= count || first > last) {
    rtslib_err(h, RTSLIB_FATAL, "%s: Invalid input: start = %d, end = %d, range = %d\n", fn, first,
               last, count);
    *stop = true;
    return;
  }
  int got = 0, i = first;
  // One read may return several replies, and a batch may need several reads. `i` carries on across
  // reads so that replies are matched to entries in order.
  while (i <= last && got < expected) {
    h->rbuf_cur = h->rbuf_data;
    ssize_t n = rts_sys_read(h->fd, h->rbuf_data, h->rbuf_sz);
    int kept = 0;
    if (n <= 0) {
      // errno is saved before the logging call, which could change it. A read of 0 bytes is
      // reported as EINVAL.
      kept = n < 0 && errno ? errno : EINVAL;
      rtslib_err(h, RTSLIB_ERROR, "%s: read() errno %d, fd %d, rbuf_data %p, rbuf_sz %u\n", fn,
                 kept, h->fd, (void *)h->rbuf_data, h->rbuf_sz);
    }
    // rbuf_last is the last valid byte, not one past it: 100 bytes read end at rbuf_data + 99.
    h->rbuf_last = n > 0 ? h->rbuf_data + n - 1 : h->rbuf_data;
    int served_first = -1;
    for (; i <= last; i++) {
      if (!asks_reply(iov[i])) continue;
      // The failure is charged to the next entry still waiting for a reply; the loop has just
      // passed over those that asked for none.
      if (n <= 0) {
        set_iov_err(h, iov, count, i, false, kept);
        rtslib_err(h, RTSLIB_ERROR, "%s: read error, return failure on msg %d\n", fn, i);
        *stop = true;
        return;
      }
      if (served_first < 0) served_first = i;
      uint32_t used = 0;
      void **mp = masks ? &masks[i] : nullptr;
      int r = rtslib_bulkmsg_idl_decode(h, &used, &iov[i].reply, mp);
      if (r) {
        rtslib_err(h, RTSLIB_FATAL, "%s: IDL decoding error(%d) for msg %d\n", fn, r, i);
        set_iov_err(h, iov, count, i, false, r);
        // After a failed decode the start of the next reply is unknown, so the rest is counted as
        // used. The entry counts as served, and the next one gets a fresh read.
        used = (uint32_t)(h->rbuf_last + 1 - h->rbuf_cur); // the rest of this read is lost
      }
      h->rbuf_cur += used;
      got++;
      bool used_up = h->rbuf_cur > h->rbuf_last;
      if (used_up) {
        i++;
        break;
      }
      // Data remains but no entry is left to receive it, so replies and entries no longer match.
      // The error goes to the first entry served from this read.
      if (i == last) {
        long left = (long)(h->rbuf_last + 1 - h->rbuf_cur);
        set_iov_err(h, iov, count, served_first, false, EINVAL);
        rtslib_err(h, RTSLIB_ERROR,
                   "%s: %d bytes to read and %d of %d msgs were read while end of iov(%d-%d)\n", fn,
                   (int)left, got, expected, first, i);
        *stop = true;
        return;
      }
    }
  }
}

// Counts the messages of a dump buffer. Every message is at least its header
// (12 bytes enveloped, 24 raw), lies inside the buffer, is of the buffer's
// form (no envelope among raw messages and no raw one among envelopes) and of
// the first one's type: a consumer reads every item as the list's type.
int fillin_count(const uint8_t *b, uint32_t len, bool env, uint64_t *count) {
  uint64_t n = 0;
  uint32_t at = 0, type = 0;
  while (at < len) {
    const uint8_t *m = b + at;
    uint32_t left = len - at;
    uint32_t min = env ? RTSLIB_ENV_HDR_LEN : RTSLIB_HDR_LEN;
    if (left < min || is_enveloped(get32(m)) != env) return EINVAL;
    // Computed in 64 bits because a length word near the 32-bit maximum plus the header would wrap
    // to a small value. A length word of 100 makes an envelope of 112 bytes.
    uint64_t ml = env ? (uint64_t)get32(m + 4) + RTSLIB_ENV_HDR_LEN : get32(m + RTSH_OFF_MSGLEN);
    // The lower bound also guarantees that the loop moves forward.
    if (ml < min || ml > left) return EINVAL;
    uint32_t t = env ? get32(m + 8) : m[RTSH_OFF_TYPE];
    if (n == 0) type = t;
    if (t != type) return EINVAL;
    at += (uint32_t)ml;
    n++;
  }
  *count = n;
  return 0;
}

} // namespace

extern "C" {

// Passes the mode to the socket and, when it is not 0, allocates the two bulk buffers in the sizes
// the socket reports. Mode 0 leaves existing buffers in place.
int rtslib_set_sync_mode(rtslib_cookie *h, uint32_t mode) {
  if (!h) return -1;
  if (mode & ~RTS_SYNC_BULK_ENABLE) {
    rtslib_err(h, RTSLIB_ERROR, "%s: Unsupported setting for sync mode %u", kSync, mode);
    return -1;
  }
  if (rts_sys_setsockopt(h->fd, RTS_SOL_ROUTE, RTS_OPT_SYNC_MODE, &mode, sizeof mode) < 0) {
    rtslib_err(h, RTSLIB_ERROR, "%s: Failed to set sync mode %s", kSync, plat_strerror(errno));
    return -1;
  }
  h->sync_mode = mode;
  if (mode == 0) return 0;
  int snd = 0, rcv = 0;
  uint32_t l = sizeof snd;
  if (rts_sys_getsockopt(h->fd, SOL_SOCKET, SO_SNDBUF, &snd, &l) < 0) {
    rtslib_err(h, RTSLIB_ERROR, "%s: Failed to get SO_SNDBUF %s", kSync, plat_strerror(errno));
    return -1;
  }
  l = sizeof rcv;
  if (rts_sys_getsockopt(h->fd, SOL_SOCKET, SO_RCVBUF, &rcv, &l) < 0) {
    rtslib_err(h, RTSLIB_ERROR, "%s: Failed to get SO_RCVBUF %s", kSync, plat_strerror(errno));
    return -1;
  }
  // Enabling a second time returns -1 and keeps the buffers, which may hold data and may have been
  // resized since.
  if (h->wbuf_data || h->rbuf_data) {
    rtslib_err(h, RTSLIB_ERROR, "%s: RTS_SYNC_BULK_ENABLE has already been set!", kSync);
    return -1;
  }
  h->wbuf_data = static_cast<uint8_t *>(calloc(1, snd > 0 ? (size_t)snd : 1));
  if (!h->wbuf_data) {
    rtslib_err(h, RTSLIB_ERROR, "%s: Failed to allocate wbuf", kSync);
    return -1;
  }
  h->rbuf_data = static_cast<uint8_t *>(calloc(1, rcv > 0 ? (size_t)rcv : 1));
  if (!h->rbuf_data) {
    rtslib_err(h, RTSLIB_ERROR, "%s: Failed to allocate rbuf", kSync);
    return -1;
  }
  h->wbuf_end = h->wbuf_data;
  h->wbuf_sz = (uint32_t)snd;
  h->rbuf_sz = (uint32_t)rcv;
  return 0;
}

// Changes the capacity of the send buffer, and with it how many messages fit one write. Anything
// already encoded is discarded. On failure the old buffer and its size stay valid.
int rtslib_set_bulk_buffer(rtslib_cookie *h, uint32_t size) {
  if (!h || !(h->sync_mode & RTS_SYNC_BULK_ENABLE)) return EINVAL;
  auto *n = static_cast<uint8_t *>(realloc(h->wbuf_data, size ? size : 1));
  if (!n) {
    rtslib_err(h, RTSLIB_ERROR, "%s: Failed to re-allocate wbuf %s", "rtslib_set_bulk_buffer",
               plat_strerror(errno));
    return ENOMEM;
  }
  h->wbuf_data = n;
  h->wbuf_sz = size;
  // realloc may have moved the block, so the old end pointer cannot be kept.
  h->wbuf_end = n;
  return 0;
}

int rtslib_get_bulkw_info(rtslib_cookie *h, rtslib_bulkw_info *out) {
  if (!h || !out) return EINVAL;
  uint8_t b[8];
  uint32_t l = sizeof b;
  // Both words are needed, so a result shorter than 8 bytes counts as a failure too.
  if (rts_sys_getsockopt(h->fd, RTS_SOL_ROUTE, RTS_OPT_BULK_RESULT, b, &l) < 0 || l != 8) {
    rtslib_err(h, RTSLIB_ERROR, "Failed to get bulk write info %s", plat_strerror(errno));
    return -1;
  }
  out->err = get32(b);
  out->pos = get32(b + 4);
  return 0;
}

// Encodes one message at wbuf_end without moving that pointer; the caller adds *len once it
// accepts the message. With a mask the TLV encoder is used, without one the IDR encoder.
int rtslib_bulkmsg_idl_encode(rtslib_cookie *h, uint32_t *len, void *msg, void *mask) {
  const char *fn = "rtslib_bulkmsg_idl_encode";
  if (!h || !msg || !len) {
    rtslib_err(h, RTSLIB_FATAL, "%s: Invalid input from caller: cookie=%p, rawmsg=%p\n", fn,
               (void *)h, msg);
    return EINVAL;
  }
  if (!h->wbuf_data || h->wbuf_end < h->wbuf_data ||
      (uint64_t)(h->wbuf_end - h->wbuf_data) > h->wbuf_sz) {
    rtslib_err(h, RTSLIB_FATAL, "%s: Invalid/Corrupted common send buffer\n", fn);
    return EINVAL;
  }
  *len = 0;
  rts_msg env{};
  uint32_t kind = hdr_of(msg)->rtsh_type;
  env.kind = kind;
  env.body = msg;
  // A kind without a body type would go out as a bare header.
  if (!rtslib::kind_has_body(kind)) {
    rtslib_err(h, RTSLIB_ERROR, "Message kind %u has no envelope body", kind);
    return EINVAL;
  }
  uint32_t room = h->wbuf_sz - (uint32_t)(h->wbuf_end - h->wbuf_data);
  rts_msg_mask em{mask};
  uint32_t need = mask ? tlv_encode_rts_msg_0(&env, &em, h->wbuf_end, room)
                       : idr_encode_rts_msg_0(&env, h->wbuf_end, room);
  // The encoder returns the size it needs even when the room is too small. ENOMEM thus tells the
  // caller that the batch is full, not that memory ran out.
  if (need > room) return ENOMEM;
  *len = need;
  return 0;
}

// Decodes the reply at rbuf_cur and reports its length without advancing the pointer; read_batch
// does that. The slot is written only on success, so after a failure an entry still carries its
// request mark.
int rtslib_bulkmsg_idl_decode(rtslib_cookie *h, uint32_t *len, void **slot, void **mask) {
  const char *fn = "rtslib_bulkmsg_idl_decode";
  if (!h || !len) {
    rtslib_err(h, RTSLIB_FATAL, "%s: Invalid input from caller: cookie=%p, len_decoded=%p\n", fn,
               (void *)h, (void *)len);
    return EINVAL;
  }
  uint8_t *end = h->rbuf_data ? h->rbuf_data + h->rbuf_sz : nullptr;
  if (!h->rbuf_data || !h->rbuf_cur || !h->rbuf_last || h->rbuf_cur < h->rbuf_data ||
      h->rbuf_last >= end || h->rbuf_cur > h->rbuf_last) {
    rtslib_err(h, RTSLIB_FATAL, "%s: Invalid/Corrupted common receive buffer\n", fn);
    return EINVAL;
  }
  *len = 0;
  // Both pointers are inclusive, hence the + 1; the check above has made sure that rbuf_cur is not
  // past rbuf_last.
  uint32_t avail = (uint32_t)(h->rbuf_last - h->rbuf_cur + 1);
  if (avail < RTSLIB_HDR_LEN)
    rtslib_err(h, RTSLIB_FATAL, "%s: msg read too small for header: %d\n", fn, (int)avail);
  void *m = nullptr;
  uint32_t total = 0;
  uint32_t dlen = avail;
  // Decode exactly this envelope, not the replies packed after it.
  if (avail >= 8) {
    uint64_t t = (uint64_t)get32(h->rbuf_cur + 4) + RTSLIB_ENV_HDR_LEN;
    // With 300 bytes left and a length word of 100, the decoder is given 112 bytes. A length
    // beyond the data leaves all of it in place.
    if (t < avail) dlen = (uint32_t)t;
  }
  int r = rtslib_msg_idl_decode_grow(h, h->rbuf_cur, dlen, &m, mask, &total);
  if (r) return r;
  if (total > avail) {
    rtslib_err(h, RTSLIB_ERROR,
               "%s: len(%d) in IDL-ized msg hdr exceeded boundary of read data(%d)\n", fn,
               (int)total, (int)avail);
    // The message was already built, so it has to be released before it is refused.
    rtslib_msg_idl_release(h, m);
    return EIO;
  }
  if (slot) *slot = m;
  *len = total;
  return 0;
}

// A return of 0 does not mean that every entry succeeded: refused writes and failed reads are
// found in the entries' write_err and read_err. Entries after the one that stopped the transfer
// are not sent.
int rtslib_msg_writev_idl(rtslib_cookie *h, int count, rtslib_bulk_iov *iov, void **masks) {
  const char *fn = "rtslib_msg_writev_idl";
  if (!h) return EINVAL;
  if (count <= 0 || !iov) {
    rtslib_err(h, RTSLIB_FATAL, "%s: Invalid input from caller: %d entries, iov=%p\n", fn, count,
               (void *)iov);
    return EINVAL;
  }
  if (!h->wbuf_data || !h->rbuf_data) {
    rtslib_err(h, RTSLIB_FATAL, "%s: iobuf not initialized for bulk write!\n", fn);
    return EINVAL;
  }
  int i = 0;
  while (i < count) {
    h->wbuf_end = h->wbuf_data;
    int first = i, replies = 0;
    while (i < count) {
      uint32_t len = 0;
      int r = rtslib_bulkmsg_idl_encode(h, &len, iov[i].msg, masks ? masks[i] : nullptr);
      // The message that did not fit stays at index i and opens the next batch.
      if (r == ENOMEM) break;
      if (r) {
        set_iov_err(h, iov, count, i, true, r);
        // Messages encoded earlier in this batch have not been written at this point and are given
        // up with it.
        return EINVAL;
      }
      h->wbuf_end += len;
      if (asks_reply(iov[i])) replies++;
      i++;
    }
    // Even an empty buffer could not take this message, so trying again would loop forever.
    // Encoding into no buffer at all yields the size for the log.
    if (i == first) {
      uint32_t need = 0;
      rts_msg env{hdr_of(iov[i].msg)->rtsh_type, iov[i].msg};
      rts_msg_mask em{masks ? masks[i] : nullptr};
      need = em.body ? tlv_encode_rts_msg_0(&env, &em, nullptr, 0)
                     : idr_encode_rts_msg_0(&env, nullptr, 0);
      rtslib_err(h, RTSLIB_FATAL, "%s: Cookie buffer(%u) not big enough for even one message(%u)\n",
                 fn, h->wbuf_sz, need);
      h->wbuf_end = h->wbuf_data;
      return EINVAL;
    }
    int last = i - 1, refused = -1;
    write_batch(h, iov, count, first, last, &refused);
    bool stop = false;
    if (refused >= 0) {
      // Nothing before the first entry was written in this batch, so no replies are due.
      if (refused == first) {
        h->wbuf_end = h->wbuf_data;
        return 0;
      }
      // If entry 3 of a batch 0..4 is refused, replies are read for 0..2 only. They are counted
      // again because the total included the entries that failed.
      last = refused - 1;
      stop = true;
      replies = 0;
      for (int k = first; k <= last; k++)
        if (asks_reply(iov[k])) replies++;
    }
    if (replies > 0) read_batch(h, iov, count, masks, first, last, replies, &stop);
    h->wbuf_end = h->wbuf_data;
    if (stop) break;
  }
  return 0;
}

rtslib_msg_list *rtslib_msg_list_alloc(rtslib_cookie *h) {
  return static_cast<rtslib_msg_list *>(rtslib_size_alloc(h, sizeof(rtslib_msg_list)));
}

// On success the list takes over the message, and freeing the list frees it too. Messages of
// another version or type are refused, as are lists filled from a dump.
int rtslib_msg_list_add(rtslib_cookie *h, rtslib_msg_list *l, void *msg) {
  if (!h || !l || !msg) return EINVAL;
  rts_hdr *m = hdr_of(msg);
  if (l->count && (m->rtsh_version != l->version || m->rtsh_type != l->type)) return EINVAL;
  if (l->kind && l->kind != RTSLIB_LIST_ADDED) return EINVAL;
  l->kind = RTSLIB_LIST_ADDED;
  if (l->room == 0) {
    // The array starts at 16 slots and doubles to 32, 64 and so on up to RTSLIB_LIST_MAX; `room`
    // counts the unused slots.
    if (l->count >= RTSLIB_LIST_MAX) return ENOMEM;
    uint32_t slots = l->count ? 2u * l->count : 16u;
    if (slots > RTSLIB_LIST_MAX) slots = RTSLIB_LIST_MAX;
    auto **n = static_cast<void **>(rtslib_size_alloc(h, slots * (uint32_t)sizeof(void *)));
    if (!n) return ENOMEM;
    if (l->count) memcpy(n, l->items, l->count * sizeof(void *));
    rtslib_msg_free(h, l->items);
    l->items = n;
    l->room = (uint16_t)(slots - l->count);
  }
  if (!l->count) {
    l->version = m->rtsh_version;
    l->type = m->rtsh_type;
  }
  l->items[l->count++] = msg;
  l->room--;
  return 0;
}

// Fills an unused list from a dump buffer in two passes: the first validates and counts, the
// second stores. Raw items point into `buf`, which then has to live as long as the list. Enveloped
// ones are decoded into messages of their own, and the caller still has to free `buf`.
int rtslib_msg_list_fillin(rtslib_cookie *h, rtslib_msg_list *l, uint32_t len, void *buf) {
  if (!h || !l || !len || !buf) return EINVAL;
  if (l->items) return EINVAL; // a list in use would lose its messages
  memset(l, 0, sizeof *l);
  auto *b = static_cast<uint8_t *>(buf);
  // The first word decides the form of the whole buffer, and fillin_count refuses a mixture.
  bool env = len >= 4 && is_enveloped(get32(b));
  uint64_t n = 0;
  if (int e = fillin_count(b, len, env, &n)) return e;
  if (n > RTSLIB_LIST_MAX) {
    rtslib_err(h, RTSLIB_ERROR, "dump of %llu messages exceeds a list", (unsigned long long)n);
    return EINVAL;
  }
  l->items = static_cast<void **>(rtslib_size_alloc(h, (uint32_t)(n * sizeof(void *))));
  if (!l->items) return ENOMEM;
  if (env) {
    l->masks = static_cast<void **>(rtslib_size_alloc(h, (uint32_t)(n * sizeof(void *))));
    if (!l->masks) {
      rtslib_msg_free(h, l->items);
      l->items = nullptr;
      return ENOMEM;
    }
  }
  l->kind = env ? RTSLIB_LIST_DECODED : RTSLIB_LIST_RAW;
  uint32_t at = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint8_t *m = b + at;
    // The sum cannot wrap here, because the counting pass has already found each message to lie
    // within the buffer.
    uint32_t ml = env ? get32(m + 4) + RTSLIB_ENV_HDR_LEN : get32(m + RTSH_OFF_MSGLEN);
    if (env) {
      void *d = nullptr, *mk = nullptr;
      int r = rtslib_msg_idl_decode(h, m, ml, &d, &mk);
      // The count covers the items decoded so far, so a caller can release the partly filled list
      // with rtslib_msg_list_free.
      if (r) return r;
      l->items[i] = d;
      l->masks[i] = mk;
      l->version = hdr_of(d)->rtsh_version;
      // The envelope's kind decided the record the message was decoded into.
      l->type = (uint8_t)get32(m + 8);
    } else {
      l->items[i] = m;
      l->version = m[RTSH_OFF_VERSION];
      l->type = m[RTSH_OFF_TYPE];
    }
    l->count = (uint16_t)(i + 1);
    at += ml;
  }
  return 0;
}

void *rtslib_msg_list_get_by_index(rtslib_msg_list *l, int32_t index) {
  if (!l || !l->items || index < 0 || index >= l->count) return nullptr;
  return l->items[index];
}

void rtslib_msg_list_free(rtslib_cookie *h, rtslib_msg_list *l) {
  if (!l) return;
  if (l->items) {
    if (l->kind == RTSLIB_LIST_RAW) {
      // The first raw item sits at offset 0, so its address is that of the dump buffer and one
      // call releases all items.
      rtslib_msg_free(h, l->items[0]); // the dump buffer
    } else {
      for (uint32_t i = 0; i < l->count; i++)
        rtslib_msg_free(h, l->items[i]); // a decoded message holds its mask
    }
    rtslib_msg_free(h, l->items);
    rtslib_msg_free(h, l->masks);
  }
  rtslib_msg_free(h, l);
}

// Asks for the dump's size first and fetches the data in a second call. On success the caller gets
// a list to be released with rtslib_msg_list_free; on failure *out stays NULL.
int rtslib_ifxm_get_all(rtslib_cookie *h, rtslib_msg_list **out, uint32_t what) {
  if (!h || !out) return EINVAL;
  *out = nullptr;
  size_t size = 0;
  if (rts_sys_sysctl_ifdump(h->fd, what, nullptr, &size) < 0) return errno;
  // The allocation and the list functions take 32-bit lengths, so a larger size has to be refused
  // before it is cast.
  if (size == 0 || size > UINT32_MAX) return EINVAL;
  rtslib_msg_list *l = rtslib_msg_list_alloc(h);
  if (!l) return ENOMEM;
  auto *buf = static_cast<uint8_t *>(rtslib_size_alloc(h, (uint32_t)size));
  if (!buf) {
    rtslib_msg_list_free(h, l);
    return ENOMEM;
  }
  int r = 0;
  if (rts_sys_sysctl_ifdump(h->fd, what, buf, &size) < 0)
    r = errno;
  else
    r = rtslib_msg_list_fillin(h, l, (uint32_t)size, buf);
  if (r) {
    // A raw list must not free the dump on its own: the buffer is freed here.
    if (l->kind == RTSLIB_LIST_RAW) l->count = 0, l->kind = 0, l->items[0] = nullptr;
    rtslib_msg_list_free(h, l);
    rtslib_msg_free(h, buf);
    return r;
  }
  // Decoded messages do not need the dump any longer. A raw list keeps it and frees it through its
  // first item.
  if (l->kind == RTSLIB_LIST_DECODED) rtslib_msg_free(h, buf);
  *out = l;
  return 0;
}

} // extern "C"
