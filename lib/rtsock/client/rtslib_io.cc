// Raw message input and output on the routing socket.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <quarn/rts_sys.h>
#include <quarn/rtslib.h>

#include "wire.h"

#include "quarn/plat_const.h"

using rtslib::get32;
using rtslib::is_enveloped;

extern "C" {

// A name's index is its message type, so 6 gives "iflogical" and 16 "iflstats", and a name
// inserted in the middle shifts the later ones to other types. The slots after "unknown" at 104
// are null, so check an entry before printing it.
const char *const rtm_types[RTSLIB_TYPE_SLOTS] = {
    "nop",
    "rttable",
    "route",
    "redirect",
    "rtstats",
    "ifdev",
    "iflogical",
    "iffamily",
    "ifaddr",
    "ifstats",
    "nexthop",
    "resolve",
    "rtmatch",
    "mgroup",
    "firewall",
    "ifdstats",
    "iflstats",
    "ifdadd",
    "ifdest",
    "ifmismatch",
    "ifdalarm",
    "nhopstats",
    "dfwstats",
    "firewall log",
    "pfe info",
    "pfe stats",
    "rtsock stats",
    "ifvc",
    "rt class",
    "rt class stats",
    "iftable",
    "cos info",
    "cos fabric",
    "cos fqstats",
    "cos class",
    "cos policy",
    "cos red",
    "cos rewrt",
    "cos policer",
    "cos shaper",
    "sampling",
    "sa info",
    "pkcs info",
    "monitoring",
    "mon stats",
    "pk-crypto-sys reply",
    "ifvp",
    "ifstate",
    "sysconf",
    "commit",
    "mac_db",
    "mac_stats",
    "sadb_stats",
    "asp config",
    "asp ipsec",
    "cos_fc_q",
    "l2tp config",
    "l2tp async",
    "cpic params",
    "cpic file spec",
    "cpic iif_cp_map",
    "cpic iif_fspec_map",
    "cpic dst_unavail",
    "cpic file_fail",
    "cpic ovload",
    "cpic mem_ovload",
    "cpic stats",
    "cpic file_stats",
    "pic",
    "ksync",
    "iff vpls_stats",
    "cos fragmap",
    "gencfg",
    "flow_aggr_hist",
    "flow_aggr_inst",
    "flow_aggr_flt",
    "flow_aggr_flt_fst",
    "flow_aggr_cfg",
    "flow_aggr_stats",
    "async opaque",
    "cvsr",
    "pfe dwn map",
    "stp",
    "NH-comp",
    "vlan",
    "ifsclinfo",
    "gencfg-stats",
    "mesh-group",
    "analyzer",
    "bridge-domain",
    "ifbdmesg",
    "ksdb",
    "bulkstats",
    "fabric mc group",
    "fc fabric",
    "voq stats",
    "pkt inject",
    "ddos",
    "notify msg",
    "kuack messages",
    "residx",
    "sysstats",
    "marker",
    "macsec",
    "unknown",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const char *const rtm_ops[RTSLIB_NUM_OPS] = {"nop",     "add",     "change", "delete",
                                             "get",     "getnext", "clear",  "deleteall",
                                             "add_get", "chg_get", "unknown"};
// Indexed like rtm_ops, so the two tables must change together: operation 5 is "getnext" there and
// "get_nxt" here.
const char *const rtm_ops_brief[RTSLIB_NUM_OPS] = {
    "nop", "add", "chg", "del", "get", "get_nxt", "clr", "del_all", "add_get", "chg_get", "ukn"};

} // extern "C"

namespace {

// Sends a record of three words: this process's id, a word of all ones and the on flag. The old
// errno is put back so that an ignored failure doesn't reach the callers.
void kbt_switch(rtslib_cookie *h, uint32_t on) {
  uint8_t rec[RTS_KBT_REC_LEN];
  rtslib::put32(rec, (uint32_t)getpid());
  rtslib::put32(rec + 4, 0xffffffffu);
  rtslib::put32(rec + 8, on);
  int saved = errno;
  rts_sys_sysctl_set(h->fd, RTS_SYSCTL_KBT, rec, sizeof rec); // outcome ignored
  errno = saved;
}

// One read from the socket; *len is the room in, the message length out.
int read_sys(rtslib_cookie *h, uint8_t *buf, uint32_t *len) {
  ssize_t n = rts_sys_read(h->fd, buf, *len);
  if (n < 0) {
    // Taken before the report, which could overwrite errno. EAGAIN only means that nothing is
    // queued, so it goes back without a report.
    int e = errno;
    if (e != EAGAIN) rtslib_err(h, RTSLIB_FATAL, "read failed: (%d) %s", e, plat_strerror(e));
    return e;
  }
  // An envelope has no msglen at the raw offset, so its byte count is taken as it stands and isn't
  // compared with the stated body length.
  if (*len >= 4 && n >= 4 && is_enveloped(get32(buf))) {
    *len = (uint32_t)n;
    return 0;
  }
  if (n < RTSH_OFF_MSGLEN + 4) { // no length field: the header check rejects it
    *len = (uint32_t)n;
    return 0;
  }
  uint32_t ml = get32(buf + RTSH_OFF_MSGLEN);
  if (ml > (uint64_t)n) {
    rtslib_err(h, RTSLIB_FATAL, "msg read too short got (%d), expected %d\n", (int)n, (int)ml);
    return EIO;
  }
  // Bytes past the stated length are dropped with a warning: 120 read with msglen 100 gives *len
  // 100. A msglen below the header size passes here and is caught by the callers' header check.
  if (ml < (uint64_t)n) {
    rtslib_err(h, RTSLIB_WARNING, "msg read too long got (%d), expected %d\n", (int)n, (int)ml);
    *len = ml;
  } else {
    *len = (uint32_t)n;
  }
  return 0;
}

// Length of the next message as its header states it, bounded by what the
// message really holds; *full gets the real size (0 when nothing is queued).
// Length the next message's header states: an envelope's body length + 12,
// or a raw header's msglen. 64 bits wide, as the sum can pass 32 bits; *full
// is the real size of the queued message. -1 with errno when no complete
// header is queued.
int64_t stated_len(int fd, size_t *full) {
  uint8_t b[RTSLIB_HDR_LEN];
  *full = 0;
  errno = 0;
  ssize_t n = rts_sys_peek(fd, b, sizeof b, full);
  if (n < 0) *full = 0;
  if (n < 0 && errno == EMSGSIZE) return -1;
  // An empty queue, a runt and other peek failures all end as EAGAIN. A nonzero *full marks the
  // runt for rtslib_long_msg_read, which is why a failed peek has its size cleared above.
  if (n < (ssize_t)RTSLIB_HDR_LEN) {
    errno = EAGAIN;
    return -1;
  }
  uint32_t w0 = get32(b);
  // Widening before the addition keeps 0xfffffff8 + 12 at 4294967300; in 32 bits it would wrap to
  // 4.
  return is_enveloped(w0) ? (int64_t)get32(b + 4) + RTSLIB_ENV_HDR_LEN
                          : (int64_t)get32(b + RTSH_OFF_MSGLEN);
}

} // namespace

extern "C" {

int rtslib_write(rtslib_cookie *h, const void *buf, uint32_t len) {
  if (!h || !buf) return EINVAL;
  if (h->kbt) kbt_switch(h, 1);
  ssize_t n = rts_sys_write(h->fd, buf, len);
  // Copied at once, because the switch-off call below runs before the result is looked at.
  int e = errno;
  if (h->kbt) kbt_switch(h, 0);
  if (n < 0) return e;
  if ((uint64_t)n < len) {
    rtslib_err(h, RTSLIB_FATAL, "wrote %u byte%s to routing socket, got %d", len,
               len == 1 ? "" : "s", (int)n);
    return EIO;
  }
  return 0;
}

// The message must hold a full header, as no length is passed to check against; both readers
// reject shorter ones first. A mismatch gives -2, which stays apart from the positive errno values
// because the readers still deliver the message with it.
int rtslib_check_read_seq(rtslib_cookie *h, const void *msg) {
  if (!h || !msg) return EINVAL;
  auto *m = static_cast<const uint8_t *>(msg);
  if (is_enveloped(get32(m))) return 0;
  uint32_t rs = get32(m + RTSH_OFF_SEQ);
  // Has to return before the update at the end, or a message with seq 0 would set the expected
  // number to 1.
  if (h->async_ctx && h->used_by_stats && rs == 0) return 0;
  int r = 0;
  if (rs != h->seq) {
    if (h->seq_cb)
      h->seq_cb(h, h->seq_cb_arg, h->seq, rs);
    else if (h->async_ctx)
      rtslib_err(h, RTSLIB_ERROR, "%s seq mismatch: (%u != %u)\n", "async message", h->seq, rs);
    else
      rtslib_err(h, RTSLIB_FATAL, "%s seq mismatch: (%u != %u)\n", "request/reply", h->seq, rs);
    r = -2;
  }
  // An async handle follows the sender even after a gap: expecting 7 and receiving 10 gives one
  // mismatch, then 11 is expected. A request/reply handle keeps its number.
  if (h->async_ctx) h->seq = rs + 1;
  return r;
}

// dst comes without a size, so it must have room for RTSLIB_MSG_MAX bytes. The read goes through
// the handle's own buffer, where an oversized message is recognized before anything reaches dst.
// On failure dst and *len stay as they were.
int rtslib_msg_read(rtslib_cookie *h, void *dst, uint32_t *len) {
  if (!h || !dst) return EINVAL;
  uint32_t l = RTSLIB_READ_BUF_LEN;
  int r = read_sys(h, h->read_buffer, &l);
  if (r) return r;
  if (l < RTSLIB_HDR_LEN) {
    rtslib_err(h, RTSLIB_FATAL, "msg read too small for header: %d\n", (int)l);
    return EIO;
  }
  if (l > RTSLIB_MSG_MAX) {
    rtslib_err(h, RTSLIB_FATAL, "msg read too large for rtsock message: %d\n", (int)l);
    return EIO;
  }
  r = rtslib_check_read_seq(h, h->read_buffer);
  if (len) *len = l;
  memcpy(dst, h->read_buffer, l);
  return r;
}

int rtslib_peek_pkt_len(int fd) {
  size_t full;
  int64_t stated = stated_len(fd, &full);
  if (stated > INT_MAX) {
    errno = EMSGSIZE; // not representable in the result
    return -1;
  }
  return (int)stated;
}

// On 0 and on -2 the caller owns *msg and must release it with rtslib_msg_free. On errors after
// the argument check *msg is null and *len is 0.
int rtslib_long_msg_read(rtslib_cookie *h, void **msg, uint32_t *len) {
  if (!h || !msg) return EINVAL;
  *msg = nullptr;
  if (len) *len = 0;
  size_t full = 0;
  int64_t pl = stated_len(h->fd, &full);
  if (pl < 0) {
    int e = errno;
    if (e == EAGAIN && full > 0) {
      // A runt message would block the socket for good: take it off and fail.
      uint8_t runt[RTSLIB_HDR_LEN];
      ssize_t n = rts_sys_read(h->fd, runt, sizeof runt);
      rtslib_err(h, RTSLIB_FATAL, "msg read too small for header: %d\n", (int)(n < 0 ? 0 : n));
      return EIO;
    }
    return e;
  }
  // The header decides the size, but the block never exceeds what the
  // message really holds: a header claiming more is read at the real size
  // and the length check then reports it.
  uint64_t size = std::min<uint64_t>((uint64_t)pl, full);
  if (size > INT_MAX) return EMSGSIZE;
  auto *block = static_cast<uint8_t *>(rtslib_size_alloc(h, (uint32_t)size));
  if (!block) return ENOMEM;
  uint32_t l = (uint32_t)size;
  int r = read_sys(h, block, &l);
  if (r) {
    rtslib_msg_free(h, block);
    return r;
  }
  // Still needed after the peek: a long raw message whose msglen states 8 gets an 8-byte block and
  // is read as 8 bytes.
  if (l < RTSLIB_HDR_LEN) {
    rtslib_err(h, RTSLIB_FATAL, "msg read too small for header: %d\n", (int)l);
    rtslib_msg_free(h, block);
    return EIO;
  }
  r = rtslib_check_read_seq(h, block);
  *msg = block;
  if (len) *len = l;
  return r;
}

// Selector 0 sets the send option and 1 the receive option. Failures are -1 here, not an errno
// value as in the readers.
int rtslib_set_io_min_elapse(rtslib_cookie *h, uint32_t value, uint32_t selector) {
  if (!h) return -1;
  if (selector == 0) {
    if (rts_sys_setsockopt(h->fd, RTS_SOL_ROUTE, RTS_OPT_SND_MIN_ELAPSE, &value, sizeof value) <
        0) {
      rtslib_err(h, RTSLIB_ERROR, "failed to set sync snd min elapsed time %s",
                 plat_strerror(errno));
      return -1;
    }
    return 0;
  }
  if (selector == 1) {
    if (rts_sys_setsockopt(h->fd, RTS_SOL_ROUTE, RTS_OPT_RCV_MIN_ELAPSE, &value, sizeof value) <
        0) {
      rtslib_err(h, RTSLIB_ERROR, "failed to set asnyc rcv min elapsed time %s",
                 plat_strerror(errno));
      return -1;
    }
    return 0;
  }
  rtslib_err(h, RTSLIB_FATAL, "Illegal socket type: %d", (int)selector);
  return -1;
}

} // extern "C"
