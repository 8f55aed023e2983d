// Logical-interface requests (kind 6, IDR) and the one-shot lookups built on
// them, the sending-interface socket option and the interface-name functions.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quarn/plat_syslog.h>
#include <quarn/rts_sys.h>
#include <quarn/rtslib_if.h>
#include <quarn/test_reset.h>

#include "ifreq.h"

using rtslib::ReqBlock;

namespace {

constexpr uint8_t kLookupSender = 3;
constexpr size_t kNameMax = 59; // characters of a name copied into a request

// The lookups' own connections report to syslog like the default callback,
// but a level-4 report (a peer reset, a garbled reply) does not end the
// process: the lookup fails with -1 and errno instead.
void lookup_report(rtslib_cookie *, void *, uint32_t level, const char *text) {
  // Indexed by level, so the order of the entries matters. A level above RTSLIB_FATAL is not
  // looked up and is logged as an error, which keeps the index inside the table.
  static const int kPri[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT};
  plat_syslog(level <= RTSLIB_FATAL ? kPri[level] : LOG_ERR, "%s\n", text);
}

// Gives a connected cookie or null. The caller closes it with rtslib_close.
rtslib_cookie *open_lookup() {
  rtslib_cookie *h = rtslib_cookie_create();
  if (!h) return nullptr;
  // Set before the defaults are applied, so that reports made while connecting already come to
  // lookup_report.
  h->err_cb = lookup_report;
  return rtslib_set_defaults(h, kLookupSender);
}

// Request selectors of the get.
struct Key {
  // A lookup fills in the selectors it needs; the others go out as zero and the name stays absent.
  uint32_t idx = 0, snmp = 0, unit = 0;
  uint16_t dev = 0;
  const char *name = nullptr;
};

// The one path for the gets by index, SNMP index, device and name. It returns an errno value and
// does not set errno itself; on success the caller owns the reply and releases it with
// rtslib_msg_idl_release.
int iflm_get(rtslib_cookie *h, const Key &k, uint8_t op, ifl_msg **msg, void **mask) {
  if (!h || !msg) return EINVAL;
  *msg = nullptr;
  if (mask) *mask = nullptr;
  // Checked before a block is taken or a sequence number drawn, so a refusal leaves nothing to
  // undo.
  if (!rtslib::name_fits(k.name, kNameMax)) return ENAMETOOLONG;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifl_msg), &b)) return ENOMEM;
  auto *m = reinterpret_cast<ifl_msg *>(b.base);
  uint32_t seq;
  rtslib_seq_get_next(h, &seq);
  // Unlike the updates, a get carries a real sequence number, which get_exchange needs to pick out
  // the reply, and its fixed length.
  rtslib::fill_hdr(&m->header, RTM_TYPE_IFLOGICAL, op, seq, RTSLIB_IFL_MSG_LEN, RTSLIB_IFL_MSG_LEN);
  m->idx.value = k.idx;
  m->snmpid.value = k.snmp;
  m->devindex = k.dev;
  m->subunit = k.unit;
  if (k.name) rtslib::copy_name(&b, k.name, kNameMax, &m->name, &m->name_len);
  void *rep = nullptr;
  // The block is handed over here; neither the error path nor the success path frees it
  // afterwards.
  int r = rtslib::get_exchange(h, &b, RTM_TYPE_IFLOGICAL, seq, &rep, mask);
  if (r) return r;
  *msg = static_cast<ifl_msg *>(rep);
  return 0;
}

// The update requests: header with the caller's op, seq and length 0.
int iflm_send_update(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit, uint32_t snmp,
                     const char *name, uint32_t flags, uint32_t privf, const void *sa, uint8_t op) {
  if (!h) return EINVAL;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifl_msg), &b)) return ENOMEM;
  auto *m = reinterpret_cast<ifl_msg *>(b.base);
  rtslib::fill_hdr(&m->header, RTM_TYPE_IFLOGICAL, op, 0, 0, RTSLIB_IFL_MSG_LEN);
  m->idx.value = idx;
  m->devindex = dev;
  m->subunit = unit;
  m->snmpid.value = snmp;
  m->flags = flags;
  m->privf = privf;
  // The length of the name is not checked first as it is in iflm_get; the limit passed here is
  // what bounds it.
  if (name) rtslib::copy_name(&b, name, kNameMax, &m->name, &m->name_len);
  // The flag updates pass a null address, and only rtslib_iflm_update can bring a real one.
  rtslib::place_addr(&b, sa, 0xff, &m->tag15_addrs, &m->tag15_count);
  int r = rtslib_msg_write_idl(h, m, nullptr);
  // Freed whether or not the write succeeded, but only after it, since the message and its name
  // lie in the block.
  rtslib_msg_free(h, b.base);
  return r;
}

// Lets a caller set errno and return -1 in one statement.
int fail(int e) {
  errno = e;
  return -1;
}

// One lookup on a fresh connection: get by the key, hand the reply to `take`.
template <class F> int lookup(const Key &k, F take) {
  rtslib_cookie *h = open_lookup();
  // errno is left as the failed open set it.
  if (!h) return -1;
  ifl_msg *m = nullptr;
  int r = iflm_get(h, k, RTM_OP_GET, &m, nullptr);
  if (r) {
    rtslib_close(h);
    // Set after the close, which could otherwise overwrite errno.
    return fail(r);
  }
  // The message is released right after this, so take must copy out what it wants and keep no
  // pointer into it.
  int v = take(m);
  // Saved because take may have failed with an errno of its own, such as ENOENT from format_name,
  // and the release and close below could change it.
  int e = errno;
  rtslib_msg_idl_release(h, m);
  rtslib_close(h);
  errno = e;
  return v;
}

// The reply's name, bounded by its stored length; NULL when it has none.
bool reply_name(const ifl_msg *m, const char **p, int *n) {
  // A length of 0 counts as no name even when the pointer is set.
  if (!m->name || m->name_len == 0) return false;
  *p = reinterpret_cast<const char *>(m->name);
  *n = (int)strnlen(*p, m->name_len);
  return true;
}

// "%s.%u" of the reply's name and unit into buf; ENOENT without a name.
int format_name(const ifl_msg *m, char *buf, size_t size) {
  const char *p;
  int n;
  if (!reply_name(m, &p, &n)) return fail(ENOENT);
  // The precision bounds the read, as the name need not be terminated. The name ge-1 with unit 4
  // gives ge-1.4. A short buffer cuts the text and still returns 0, and a size of 0 writes
  // nothing.
  if (size) snprintf(buf, size, "%.*s.%u", n, p, m->subunit);
  return 0;
}

// Device and unit of "dev.unit"; EINVAL for an unusable name.
int split_name(const char *name, char *dev, uint32_t *unit) {
  if (!name || !*name) return EINVAL;
  // dev must have room for RTSLIB_IFNAME_LEN bytes. A name too long for it and a bad unit both end
  // up as EINVAL.
  if (ifl_get_device_name(name, dev, RTSLIB_IFNAME_LEN, unit) != 0) return EINVAL;
  // A name without a unit means unit 0: ge-1 is looked up as ge-1 with unit 0, ge-1.7 as ge-1 with
  // unit 7.
  if (*unit == 0xffffffffu) *unit = 0;
  return 0;
}

// Both connections are opened at first use and kept between calls, so that repeated lookups do not
// each connect anew.
rtslib_cookie *g_name_conn; // ifl_getindexbyifname_cachesocket
rtslib_cookie *g_libc_conn; // the interface-name functions

void reset_conns() {
  rtslib_close(g_name_conn);
  rtslib_close(g_libc_conn);
  // Cleared so that the next call opens a new connection and does not use a closed one.
  g_name_conn = g_libc_conn = nullptr;
}
QUARN_TEST_RESET(reset_conns);

rtslib_cookie *libc_conn() {
  // A failed open leaves the pointer null, so the next call tries again.
  if (!g_libc_conn) g_libc_conn = open_lookup();
  return g_libc_conn;
}

} // namespace

// The index/name pairs of a dump of logical interfaces; the array and every
// name are the caller's, as if_freenameindex expects. A list that is not one
// of decoded logical-interface records (raw messages, another type) gives
// NULL with EOPNOTSUPP; a record without a name is left out.
struct if_nameindex *rtslib::nameindex_of(const rtslib_msg_list *l) {
  // Checked before any record is read, because the loop below treats each one as an ifl_msg.
  if (!rtslib::list_holds(l, RTM_TYPE_IFLOGICAL)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  // One entry more than there are records, all zeroed. The zero entry at the end is the terminator
  // that callers and if_freenameindex look for.
  auto *out =
      static_cast<struct if_nameindex *>(calloc((size_t)l->count + 1, sizeof(struct if_nameindex)));
  if (!out) return nullptr;
  // i counts records and o filled entries. Of three records with the middle one nameless, the
  // first and third land in entries 0 and 1 and entry 2 ends the list.
  for (uint32_t i = 0, o = 0; i < l->count; i++) {
    auto *m = static_cast<ifl_msg *>(rtslib::list_record(l, i, RTM_TYPE_IFLOGICAL));
    const char *p;
    int n;
    if (!m || !reply_name(m, &p, &n)) continue;
    // Copied, so the names outlive the message list. Only the stored name is taken; the unit is
    // not appended.
    out[o].if_name = strndup(p, (size_t)n);
    if (!out[o].if_name) {
      // Works on a half-filled array because the entries not reached yet are still zero. errno is
      // set after it so that the freeing cannot disturb it.
      if_freenameindex(out);
      errno = ENOMEM;
      return nullptr;
    }
    out[o++].if_index = m->idx.value;
  }
  return out;
}

extern "C" {

int rtslib_iflm_get_by_index(rtslib_cookie *h, uint32_t idx, uint8_t op, ifl_msg **msg,
                             void **mask) {
  Key k;
  k.idx = idx;
  return iflm_get(h, k, op, msg, mask);
}

int rtslib_iflm_get_by_snmp_index(rtslib_cookie *h, uint32_t snmp, uint8_t op, ifl_msg **msg,
                                  void **mask) {
  Key k;
  k.snmp = snmp;
  return iflm_get(h, k, op, msg, mask);
}

int rtslib_iflm_get_by_device(rtslib_cookie *h, uint16_t dev, uint32_t unit, uint8_t op,
                              ifl_msg **msg, void **mask) {
  Key k;
  k.dev = dev;
  k.unit = unit;
  return iflm_get(h, k, op, msg, mask);
}

int rtslib_iflm_get_by_name(rtslib_cookie *h, const char *name, uint32_t unit, uint8_t op,
                            ifl_msg **msg, void **mask) {
  // Without this check a null name would pass name_fits and go out as a lookup by unit alone.
  if (!name) return EINVAL;
  Key k;
  k.name = name;
  k.unit = unit;
  return iflm_get(h, k, op, msg, mask);
}

int rtslib_iflm_get_all(rtslib_cookie *h, rtslib_msg_list **out) {
  return rtslib_ifxm_get_all(h, out, 2);
}

int rtslib_iflm_update(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit, uint32_t snmp,
                       const char *name, const void *sa, uint8_t op) {
  // Both flag words go out as zero here; rtslib_iflm_update_flags and rtslib_iflm_update_privflags
  // are the calls that carry them.
  return iflm_send_update(h, idx, dev, unit, snmp, name, 0, 0, sa, op);
}

int rtslib_iflm_update_flags(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit,
                             uint32_t snmp, const char *name, uint32_t flags, uint8_t op) {
  // Only a change is accepted, and this is checked before the cookie is.
  if (op != RTM_OP_CHANGE) return EOPNOTSUPP;
  return iflm_send_update(h, idx, dev, unit, snmp, name, flags, 0, nullptr, op);
}

int rtslib_iflm_update_privflags(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit,
                                 uint32_t snmp, const char *name, uint32_t flags, uint8_t privf,
                                 uint8_t op) {
  if (op != RTM_OP_CHANGE) return EOPNOTSUPP;
  // The private flags are 8 bits wide here and are widened to the 32-bit parameter.
  return iflm_send_update(h, idx, dev, unit, snmp, name, flags, privf, nullptr, op);
}

int rtslib_iflm_pointchange_tlv(rtslib_cookie *h, uint32_t idx, uint16_t dev, uint32_t unit,
                                uint32_t snmp, const char *name, rts_msg_info *info) {
  if (!h || !info) return EINVAL;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifl_msg), &b)) return ENOMEM;
  auto *m = reinterpret_cast<ifl_msg *>(b.base);
  rtslib::fill_hdr(&m->header, RTM_TYPE_IFLOGICAL, RTM_OP_CHANGE, 0, 0, RTSLIB_IFL_MSG_LEN);
  m->tag13_value = 16; // the change mask: an info element follows
  m->idx.value = idx;
  m->devindex = dev;
  m->subunit = unit;
  m->snmpid.value = snmp;
  if (name) rtslib::copy_name(&b, name, kNameMax, &m->name, &m->name_len);
  // The copied name can leave the cursor at any byte, and what is placed next must be aligned for
  // pointers.
  b.cursor = rtslib::align_up(b.cursor, alignof(void *));
  int r = rtsm_info_user_add(m, info, &b.cursor);
  // A message whose element could not be added is not sent, but the block is freed either way.
  if (r == 0) r = rtslib_msg_write_idl(h, m, nullptr);
  rtslib_msg_free(h, b.base);
  return r;
}

int ifl_getnamebyifindex(uint32_t idx, char *buf, size_t size) {
  Key k;
  k.idx = idx;
  // The buffer is filled inside the callback, while the reply still exists.
  return lookup(k, [&](ifl_msg *m) { return format_name(m, buf, size); });
}

// Returns the index, or -1 with errno set.
int ifl_getindexbysnmpifindex(uint32_t snmp) {
  Key k;
  k.snmp = snmp;
  return lookup(k, [](ifl_msg *m) { return (int)m->idx.value; });
}

int ifl_getnamebysnmpifindex(uint32_t snmp, char *buf, size_t size) {
  // Two separate lookups, each on its own connection: first the SNMP index to the interface index,
  // then that to the name.
  int idx = ifl_getindexbysnmpifindex(snmp);
  if (idx == -1) return -1;
  return ifl_getnamebyifindex((uint32_t)idx, buf, size);
}

// Splits a name at its last dot into device and unit. Without a dot the unit is given as all ones.
// The unit pointer may be null, but a bad unit is refused even then.
int ifl_get_device_name(const char *name, char *buf, size_t size, uint32_t *unit) {
  if (!name || !buf) return fail(EINVAL);
  size_t n = strlen(name);
  // The terminator needs room too, so a name of exactly size characters is refused.
  if (n >= size) return -1;
  memcpy(buf, name, n + 1);
  // The last dot counts: a.b.5 gives the device a.b and unit 5.
  char *dot = strrchr(buf, '.');
  uint32_t u = 0xffffffffu;
  if (dot) {
    // The unit is decimal digits to the end, below the all-ones "no unit".
    const char *digits = dot + 1;
    char *end = nullptr;
    // strtoul reports a value out of range only through errno, so an old value there would be
    // taken for an error.
    errno = 0;
    // strtoul by itself would accept leading blanks and a sign. If the first character is no
    // digit, end stays null and the name is refused below.
    unsigned long v = isdigit((unsigned char)*digits) ? strtoul(digits, &end, 10) : 0;
    // Refuses an empty unit, trailing characters and values too large. 4294967294 is the highest
    // unit accepted; one more would read as no unit at all.
    if (!end || *end || errno == ERANGE || v >= 0xffffffffu) return fail(EINVAL);
    *dot = 0;
    u = (uint32_t)v;
  }
  if (unit) *unit = u;
  return 0;
}

int ifl_getindexbyifname(const char *name) {
  char dev[RTSLIB_IFNAME_LEN];
  Key k;
  // split_name fills in the unit of the key directly; the device part goes to dev, which must live
  // until the lookup returns.
  if (int e = split_name(name, dev, &k.unit)) return fail(e);
  k.name = dev;
  return lookup(k, [](ifl_msg *m) { return (int)m->idx.value; });
}

int ifl_getindexbyifname_cachesocket(const char *name) {
  if (!name) return fail(EINVAL);
  char dev[RTSLIB_IFNAME_LEN];
  uint32_t unit = 0;
  if (ifl_get_device_name(name, dev, sizeof dev, &unit) != 0) return fail(EINVAL);
  // Same rule as in split_name: no unit means unit 0.
  if (unit == 0xffffffffu) unit = 0;
  if (!g_name_conn) g_name_conn = open_lookup();
  if (!g_name_conn) return -1;
  ifl_msg *m = nullptr;
  int r = rtslib_iflm_get_by_name(g_name_conn, dev, unit, RTM_OP_GET, &m, nullptr);
  if (r) {
    // Any failure, also a plain not-found, closes the kept connection, so the next call starts on
    // a fresh one.
    rtslib_close(g_name_conn);
    g_name_conn = nullptr;
    return fail(r);
  }
  // Read before the release, after which the message is gone.
  int idx = (int)m->idx.value;
  rtslib_msg_idl_release(g_name_conn, m);
  return idx;
}

int ifl_getlrindexbyifindex(uint32_t idx) {
  Key k;
  k.idx = idx;
  return lookup(k, [](ifl_msg *m) { return (int)m->lr; });
}

int ifl_getlrindexbyifname(const char *name) {
  // Two lookups on two connections, by name for the index and then by index for the result.
  int idx = ifl_getindexbyifname(name);
  if (idx == -1) return -1;
  return ifl_getlrindexbyifindex((uint32_t)idx);
}

int ifl_get_underlying_device_byifindex(uint32_t idx, char *buf, size_t size) {
  // One connection serves the whole walk, where lookup() would open one for each step.
  rtslib_cookie *h = open_lookup();
  if (!h) return -1;
  // The result if the loop runs out of steps; every way out through a break sets its own.
  int err = ELOOP;
  // The kernel's data decides the chain: a loop ends after a bounded walk.
  for (int step = 0; idx != 0 && step < RTSLIB_UIDX_CHAIN_MAX; step++) {
    ifl_msg *m = nullptr;
    int r = rtslib_iflm_get_by_index(h, idx, RTM_OP_GET, &m, nullptr);
    if (r) {
      err = r;
      break;
    }
    uint32_t next = m->uidx.value;
    // A record with uidx 0 is the bottom of the chain and gives the name, without its unit. For a
    // chain from 12 to 5 to 0 that is the name of record 5.
    if (next == 0) {
      const char *p;
      int n;
      err = ENOENT;
      if (reply_name(m, &p, &n)) {
        if (size) snprintf(buf, size, "%.*s", n, p);
        err = 0;
      }
      rtslib_msg_idl_release(h, m);
      break;
    }
    // Released before the next step, so only one reply is held at a time; next was copied out
    // above.
    rtslib_msg_idl_release(h, m);
    idx = next;
  }
  // Reached with 0 only when the caller passed 0, since a zero link ends the loop before idx is
  // changed. It replaces the initial ELOOP.
  if (idx == 0) err = 0; // index 0: nothing to name, the buffer stays as it was
  rtslib_close(h);
  return err ? fail(err) : 0;
}

int ifl_get_subset_iif(uint32_t idx, uint32_t subset, uint8_t *value) {
  // The subsets are bits 0 to 15. For a stored value of 5, subsets 0 and 2 read as 1 and the rest
  // as 0. Errors come back as the return value; only a failed open gives -1.
  if (subset > 15 || !value) return EINVAL;
  rtslib_cookie *h = open_lookup();
  if (!h) return -1;
  ifl_msg *m = nullptr;
  int r = rtslib_iflm_get_by_index(h, idx, RTM_OP_GET, &m, nullptr);
  if (r == 0) {
    *value = (uint8_t)((m->subset_iif >> subset) & 1u);
    rtslib_msg_idl_release(h, m);
  }
  rtslib_close(h);
  return r;
}

int ifl_set_subset_iif(uint32_t idx, uint32_t subset, uint8_t value) {
  if (subset > 15) return EINVAL;
  rtslib_cookie *h = open_lookup();
  if (!h) return -1;
  ReqBlock b;
  if (!rtslib::req_block(h, sizeof(ifl_msg), &b)) {
    // The connection is open by now and has to be closed on this path too.
    rtslib_close(h);
    return ENOMEM;
  }
  auto *m = reinterpret_cast<ifl_msg *>(b.base);
  rtslib::fill_hdr(&m->header, RTM_TYPE_IFLOGICAL, RTM_OP_CHANGE, 0, 0, RTSLIB_IFL_MSG_LEN);
  // The same change mask as in rtslib_iflm_pointchange_tlv.
  m->tag13_value = 16;
  m->idx.value = idx;
  // The element: info type 225 and its member (subset, value).
  b.cursor = rtslib::align_up(b.cursor, alignof(rts_msg_info));
  // The element is built inside the block, so it lasts until the message has been written and is
  // freed with it.
  auto *info = reinterpret_cast<rts_msg_info *>(b.cursor);
  b.cursor += sizeof(rts_msg_info);
  info->info_type = RTSLIB_INFO_IF_SUBSET_IIF;
  // The member is written as plain bytes: the subset first, then its value. The cast of the subset
  // loses nothing, since it is at most 15.
  auto *member = reinterpret_cast<uint8_t *>(&info->member);
  member[0] = (uint8_t)subset;
  member[1] = value;
  // Aligned again before the element is added, as rtsm_info_user_add takes further space from the
  // cursor.
  b.cursor = rtslib::align_up(b.cursor, alignof(void *));
  int r = rtsm_info_user_add(m, info, &b.cursor);
  if (r == 0) r = rtslib_msg_write_idl(h, m, nullptr);
  // The block is given back through the cookie, so this has to come before the close.
  rtslib_msg_free(h, b.base);
  rtslib_close(h);
  return r;
}

int ifl_setsendifbyifindex(int sock, uint32_t idx) {
  int fam = rts_sys_getsockname_family(sock);
  if (fam < 0) return -1; // no socket: getsockname's errno (EBADF, ENOTSOCK)
  // Only the two IP families are accepted, and the family goes along to the call that sets the
  // option.
  if (fam != RTS_AF_INET && fam != RTS_AF_INET6) return fail(EPROTONOSUPPORT);
  return rts_sys_set_send_ifl(sock, fam, idx) < 0 ? -1 : 0;
}

int ifl_setsendifbyifname(int sock, const char *name) {
  // The lookup finishes and closes its connection before the socket is touched; if it fails, the
  // socket stays as it was.
  int idx = ifl_getindexbyifname(name);
  if (idx == -1) return -1;
  return ifl_setsendifbyifindex(sock, (uint32_t)idx);
}

int ifl_setsendifbysnmpifindex(int sock, uint32_t snmp) {
  // On failure errno is still the one from the lookup.
  int idx = ifl_getindexbysnmpifindex(snmp);
  if (idx == -1) return -1;
  return ifl_setsendifbyifindex(sock, (uint32_t)idx);
}

unsigned int rtslib_if_nametoindex(const char *name) {
  rtslib_cookie *h = libc_conn();
  ifl_msg *m = nullptr;
  // The name goes out as it stands with unit 0; it is not split at a dot as in
  // ifl_getindexbyifname. A failed open counts as a failure here too.
  int r = h && name ? rtslib_iflm_get_by_name(h, name, 0, RTM_OP_GET, &m, nullptr) : EINVAL;
  if (r) {
    // Whatever went wrong, the caller sees the standard answer of if_nametoindex: 0 with ENXIO.
    errno = ENXIO;
    return 0;
  }
  unsigned idx = m->idx.value;
  rtslib_msg_idl_release(h, m);
  return idx;
}

// buf must hold RTSLIB_IFNAME_LEN bytes; no size is passed in, as with the standard
// if_indextoname.
char *rtslib_if_indextoname(unsigned int idx, char *buf) {
  rtslib_cookie *h = libc_conn();
  ifl_msg *m = nullptr;
  int r = h && buf ? rtslib_iflm_get_by_index(h, idx, RTM_OP_GET, &m, nullptr) : EINVAL;
  if (r) {
    errno = ENXIO;
    return nullptr;
  }
  int f = format_name(m, buf, RTSLIB_IFNAME_LEN);
  rtslib_msg_idl_release(h, m);
  // A record without a name comes back from format_name as ENOENT and is turned into ENXIO like
  // the other failures.
  if (f) {
    errno = ENXIO;
    return nullptr;
  }
  return buf;
}

struct if_nameindex *rtslib_if_nameindex(void) {
  rtslib_cookie *h = libc_conn();
  rtslib_msg_list *l = nullptr;
  // Here the error itself goes into errno, not ENXIO as in the two functions above.
  int r = h ? rtslib_iflm_get_all(h, &l) : EINVAL;
  if (r) {
    errno = r;
    return nullptr;
  }
  // The names are copied into the array, so the list can be freed before it is returned. The
  // caller frees the array with if_freenameindex.
  struct if_nameindex *out = rtslib::nameindex_of(l);
  rtslib_msg_list_free(h, l);
  return out;
}

} // extern "C"
