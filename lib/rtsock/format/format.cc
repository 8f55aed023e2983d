// The message formatter: brief header, the per-type bodies of decoded records
// and of raw kernel messages, and the append primitive they all go through.
#include "fmt_internal.h"

#include <quarn/rts_format_gencfg.h>
#include <quarn/rts_ifsm.h>

#include <quarn/rts_idl_gen.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "quarn/plat_const.h"

namespace {

// Turns one message into a line of text: a fixed-width header, a body chosen by the type byte, and
// usually a closing newline. rtslib_format_output drives this, and render_body reads the message
// either as a decoded record or, through Raw, as kernel bytes at fixed offsets. The bodies share
// one cursor and one count of bytes left. vfill advances both, and sets the cursor to null once a
// text does not fit. Later appends then do nothing, so callers test the cursor after a run of
// appends rather than after each one.
constexpr const char kTooSmall[] = "output brief buffer too small for format!\n";

// Reads of a raw kernel message, bounded by its total length (offset 8),
// capped at 16384; anything beyond reads as 0.
struct Raw {
  const uint8_t *p;
  uint32_t n;
  // m must not be null and must have a readable header, because the length is read before any
  // bound exists.
  explicit Raw(const void *m) : p(static_cast<const uint8_t *>(m)) {
    uint32_t len;
    memcpy(&len, p + 8, 4);
    // The cap comes first and the floor second. A stated length of 5 is raised to the header
    // length, so header fields still read their real values.
    n = len < RTSLIB_FMT_RAW_MAX ? len : RTSLIB_FMT_RAW_MAX;
    if (n < RTSLIB_HDR_LEN) n = RTSLIB_HDR_LEN; // the header itself is always read
  }
  template <typename T> T get(uint32_t off) const {
    T v{};
    // Subtracting from n avoids the wrap that off + sizeof(T) could have with a large offset. With
    // n = 100, an 8-byte read at 96 finds only 4 bytes left and gives 0; at 92 it succeeds. memcpy
    // also allows unaligned offsets.
    if (off <= n && sizeof(T) <= n - off) memcpy(&v, p + off, sizeof(T));
    return v;
  }
  uint8_t u8(uint32_t o) const { return get<uint8_t>(o); }
  uint16_t u16(uint32_t o) const { return get<uint16_t>(o); }
  uint32_t u32(uint32_t o) const { return get<uint32_t>(o); }
  uint64_t u64(uint32_t o) const { return get<uint64_t>(o); }
  // Where the data after the header starts. The value comes from the message and is not checked
  // here, so users go through get, avail or at, which handle an offset past the end.
  uint32_t hdrlen() const { return u16(20); }
  uint32_t avail(uint32_t off) const { return off < n ? n - off : 0; }
  // Null when off is at or past the end; avail gives 0 for the same offsets.
  const uint8_t *at(uint32_t off) const { return off < n ? p + off : nullptr; }
  // Text at off: up to the first zero byte or the end of the message.
  int textlen(uint32_t off) const {
    uint32_t a = avail(off);
    return a ? int(strnlen(reinterpret_cast<const char *>(p + off), a)) : 0;
  }
};

// The state of one rendering. A null cur means that an append failed, and it stays null for the
// rest of the rendering. failed is separate: it marks a body that gave up for its own reason,
// which the caller handles without the buffer warning.
struct Out {
  char *cur;
  int32_t rem;
  uint32_t mode = 0;
  rtslib_cookie *h = nullptr;
  bool failed = false; // a body reported its own failure
  // The attribute counts the implicit this as argument 1, so the format is 2 and its values start
  // at 3.
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  bool ok() const { return cur != nullptr; }
};

void Out::add(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  quarn::rtsfmt::vfill(&cur, &rem, fmt, ap);
  va_end(ap);
}

using quarn::rtsfmt::slen;
using quarn::rtsfmt::sptr;

// The u32 a member's value starts with, stored inline or behind a pointer.
uint32_t info_u32(const rts_msg_info *e, bool pointer) {
  uint32_t v = 0;
  const void *src = &e->member;
  if (pointer) {
    const void *p;
    memcpy(&p, src, sizeof p);
    if (!p) return 0;
    src = p;
  }
  memcpy(&v, src, 4);
  return v;
}

// ---- bodies of decoded records ----

void body_rttable(Out &o, const rtb_msg *m) {
  o.add("%s name=%.*s tid=%d lrname=%.*s lrid=%d prflags 0x%x i-ftf [%d,%d] o-ftf [%d,%d] "
        "impl-i-ftf [",
        rtslib_format_af(m->af), slen(m->name, m->name_len), sptr(m->name), m->tid,
        slen(m->lrname, m->lrname_len), sptr(m->lrname), m->lrid, m->prflags, int(m->i_ftf_0),
        int(m->i_ftf_1), int(m->o_ftf_0), int(m->o_ftf_1));
  if (!o.ok()) return;
  // At most four entries print, and the list also ends at its first zero: {5, 7, 0, 9} prints "5 7
  // ". A null list, a zero count or a leading zero prints "none".
  uint32_t n = m->impl_i_ftf && m->impl_i_ftf_count ? m->impl_i_ftf_count : 0;
  if (n > 4) n = 4;
  if (!n || !m->impl_i_ftf[0]) {
    o.add("none");
  } else {
    for (uint32_t i = 0; i < n && m->impl_i_ftf[i]; i++)
      o.add("%u ", m->impl_i_ftf[i]);
  }
  o.add("]");
  // Only the first TLV of type 30 is printed; the search stops there.
  if (m->tlvs)
    for (uint32_t i = 0; i < m->tlv_count; i++)
      if (m->tlvs[i].tlv_type == 30) {
        const rtb_rpf_info &r = m->tlvs[i].u.rtb_rpf_info;
        o.add(" RPF:[rpf_chk %u mode %u fltrid %u]", r.rpf_chk, r.mode, r.fltrid);
        break;
      }
}

void body_route(Out &o, const rt_msg *m) {
  char rpf[76] = "";
  // The rpf text appears when either value is nonzero. Two full-width ints and the labels take at
  // most 35 characters, well within the 76 bytes.
  if (m->rpf_len || m->rt_nhiflist.value)
    snprintf(rpf, sizeof rpf, "rpf:len=%d idx=%d", int(m->rpf_len), int(m->rt_nhiflist.value));
  const char *ack = m->hdr.rtsh_flags & 0x02 ? " req_ack" : "";
  char pfx[RTSLIB_FMT_TEXT_LEN];
  uint32_t plen = m->prefix.plen;
  rtslib_format_prefix_n(pfx, sizeof pfx, m->prefix.addr, m->prefix.addr_len, plen, m->af, 0);
  // For next-hop types above 35, nhflags and filtidx print as 0 whatever the record holds.
  bool known = m->nh <= 35;
  o.add("%s %s tid=%d plen=%d type=%s flags=0x%x nh=%s nhflags=0x%x nhidx=%d rt_nhiflist = %d "
        "altfwdnhidx=%d "
        "filtidx=%d lr_id = %d featureid=%d %s %s rt_mcast_nhiflist=%d",
        rtslib_format_af(m->af), pfx, m->tid, int(plen), rtslib_format_route_type(m->type),
        m->flags, rtslib_format_nexthop_type(m->nh), known ? m->nhflags : 0u, int(m->nhidx.value),
        int(m->rt_nhiflist.value), int(m->altfwdnhidx.value), known ? m->filtidx : 0, m->lr_id,
        m->featureid, ack, rpf, int(m->rt_mcast_nhiflist.value));
  if (!o.ok() || !m->hdr.rtsh_info) return;
  // Null elements are skipped. Type 8 holds its value inline and prints only when it is nonzero;
  // type 10 holds a pointer and prints even when that gives 0. The loop ends once the buffer is
  // full.
  for (uint32_t i = 0; i < m->hdr.rtsh_info_len && o.ok(); i++) {
    const rts_msg_info *e = m->hdr.rtsh_info[i];
    if (!e) continue;
    if (e->info_type == 8) {
      if (uint32_t v = info_u32(e, false)) o.add(" oam-id %u\n", v);
    } else if (e->info_type == 10) {
      o.add(" sgid = %u\n", info_u32(e, true));
    }
  }
}

// The interface prints when the record's name length (tag 5) says one is
// named, whatever its text holds.
void body_stp(Out &o, const stp_msg *m) {
  if (m->tag5_value)
    o.add("if %.*s instance %u ", slen(m->if_inst.ifname, sizeof m->if_inst.ifname),
          reinterpret_cast<const char *>(m->if_inst.ifname), m->if_inst.instance);
  // The hardware-learning value is inverted: the record stores "off", so a stored 0 prints as 1.
  o.add("STP idx=%u, state=%u, action=%u, epoch=%u, latest clear epoch=%u "
        "HW-lrn=%utc-generation=%ustp-peer-ip=%u",
        m->stp_idx, m->state, m->action, m->epoch, m->latest_clear_epoch,
        m->hw_learn_off == 0 ? 1u : 0u, m->tc_generation, m->stp_peer_ip.s_addr);
}

void body_ifbd(Out &o, const ifbd_msg *m) {
  static const char *const kTypes[] = {"Unknown", "IF", "NH", "ISID"};
  // Index types above 3 use entry 0, "Unknown", which keeps the table lookup in range.
  uint8_t t = m->key.index_type;
  o.add("index %u index-type %.9sBridge Domain %u VLAN ID %uISID %uSTP Index %u \n",
        m->key.index.value, kTypes[t <= 3 ? t : 0], m->key.bridge_domain, m->vlan_id, m->key.isid,
        m->stp_index);
}

void body_pktinject(Out &o, const pktinject_msg *m) {
  const rts_hdr &h = m->hdr;
  // The address form needs all of these conditions. The length tests also make the reads below
  // possible: more than 28 packet bytes for the 20 taken from the end, and exactly 12 data bytes
  // for the two words read from their start.
  if (h.rtsh_id == 26 && m->proto == 0 && m->packet && m->packet_len > 28 && m->data &&
      m->data_len == 12) {
    // Counting back from the end makes the link header's length irrelevant. In a 42-byte Ethernet
    // ARP packet this is offset 22: 14 bytes of Ethernet header and 8 of fixed ARP fields come
    // before the sender MAC.
    const uint8_t *arp = m->packet + m->packet_len - 20; // sender MAC, IPv4, target MAC, IPv4
    uint32_t l2, l3;
    memcpy(&l2, m->data, 4);
    memcpy(&l3, m->data + 4, 4);
    // Sized for the longest text plus its terminator: 15 + 1 for an IPv4 address, 17 + 1 for a
    // MAC. The lambdas below repeat these sizes as 16 and 18.
    char sip[16], tip[16], smac[18], tmac[18];
    auto ip = [](char *t, const uint8_t *a) {
      snprintf(t, 16, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    };
    auto mac = [](char *t, const uint8_t *a) {
      snprintf(t, 18, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    };
    mac(smac, arp);
    ip(sip, arp + 6);
    mac(tmac, arp + 10);
    ip(tip, arp + 16);
    o.add("proto=%d id=%d seq-no=%d plen=%d dlen=%d l2=%d l3=%d sip=%s smac=%s tip=%s tmac=%s",
          m->proto, int(h.rtsh_id), int(h.rtsh_seq), int(m->packet_len), int(m->data_len), int(l2),
          int(l3), sip, smac, tip, tmac);
  } else {
    o.add("proto=%d id=%d seq-no=%d plen=%d dlen=%d", m->proto, int(h.rtsh_id), int(h.rtsh_seq),
          int(m->packet_len), int(m->data_len));
  }
}

void body_notify(Out &o, const notify_msg *m) {
  const notify_msg_type_index &t = m->type_index;
  if (t.type == 2) {
    const notify_nh_sid_change_data &d = t.u.sid_change;
    // A null list is walked as empty, but the line below still prints the count stored in the
    // record. The same holds for type 3.
    uint32_t n = d.nh_entries ? d.nh_entry_count : 0;
    o.add("nh entries = %d\n", int(d.nh_entry_count));
    for (uint32_t i = 0; i < n && o.ok(); i++)
      o.add("nh_idx = %u oam id = %u\n", d.nh_entries[i].nh_idx, d.nh_entries[i].oam_id);
  } else if (t.type == 3) {
    const notify_nh_vid_data &d = t.u.vid;
    uint32_t n = d.nh_entries ? d.nh_entry_count : 0;
    o.add("nh entries = %d\n", int(d.nh_entry_count));
    for (uint32_t i = 0; i < n && o.ok(); i++)
      o.add("nh_idx = %u version-id = %u\n", d.nh_entries[i].nh_idx, d.nh_entries[i].version_id);
  }
}

// ---- bodies of raw kernel messages ----

void body_iflstats(Out &o, const Raw &r) {
  uint64_t tx = 0, rx = 0;
  // Without this byte set, both counters print as 0.
  if (r.u8(42)) {
    // The counters start after the header and a further u8(41) bytes, rounded up to a multiple of
    // 4: 44 + 5 = 49 becomes 52. If the block runs past the message, the reads give 0.
    uint32_t blk = (r.hdrlen() + r.u8(41) + 3u) & ~3u;
    tx = r.u64(blk + 24);
    rx = r.u64(blk + 16);
  }
  o.add("iflidx=%u, txpkts=%" PRIu64 " rxpkts=%" PRIu64, r.u32(32), tx, rx);
}


void body_ifdalarm(Out &o, const Raw &r) {
  // The word at 36 only says whether a name is present. Its text starts at the header length and
  // ends at a zero byte or the end of the message.
  if (r.u16(36))
    o.add("name=%.*s", r.textlen(r.hdrlen()), reinterpret_cast<const char *>(r.at(r.hdrlen())));
  else
    o.add("name=(null)");
  o.add(" idx=%d alarms=0x%x mask=0x%x type=%d", r.u16(24), r.u32(28), r.u32(32), r.u16(26));
}

// Returns whether a statistics line was written.
bool body_rtstats(Out &o, const Raw &r) {
  // A zero here means nothing is written at all, not even the column titles.
  if (!r.u16(24)) return false;
  uint32_t blk = r.hdrlen();
  static const char *const kKinds[] = {"Total ops", "Failed ops", "Vetoed ops", "Locked ops"};
  uint8_t kind = r.u8(22), carried = r.u8(23);
  // The title row with the operation names is written only for carried type 1, so it heads the
  // rows of later messages that carry other types.
  if (carried == 1) {
    o.add("\n%-10.10s:: ", kind < 4 ? kKinds[kind] : "Unknown ops");
    for (uint32_t op = 1; op <= 9; op++)
      o.add(" %9.9s", rtslib_format_op(op));
    o.add("\n");
  }
  uint64_t sum = 0;
  // Each operation has a 40-byte row, and row 0 is skipped. For operation 3 the two counters are
  // at blk + 128 and blk + 136. When they are all zero the row is left out, though a title row may
  // already have been written.
  for (uint32_t op = 1; op <= 9; op++)
    sum += r.u64(blk + 40 * op + 8) + r.u64(blk + 40 * op + 16);
  if (!sum) return false;
  o.add("%10.10s:  ", rtslib_format_rtm_type(carried));
  // The counter at +16 prints before the slash and the one at +8 after it.
  for (uint32_t op = 1; op <= 9; op++)
    o.add(" %4" PRIu64 "/%-4" PRIu64, r.u64(blk + 40 * op + 16), r.u64(blk + 40 * op + 8));
  return true;
}

void body_sainfo(Out &o, const Raw &r) {
  uint16_t d = r.u16(56);
  const char *dir = d == 1 ? "inbound" : d == 2 ? "outbound" : "passthru";
  // This byte only selects between a name and "null"; the text's length comes from scanning for a
  // zero byte, not from this value.
  if (r.u8(73))
    o.add("sadb name=%.*s", r.textlen(r.hdrlen()),
          reinterpret_cast<const char *>(r.at(r.hdrlen())));
  else
    o.add("sadb name=null");
  o.add(" direc=%s spi=%d proto=%d idx=%d iflidx=%d", dir, int(r.u32(60)), r.u8(72), r.u16(32),
        int(r.u32(40)));
}

void body_monitoring(Out &o, const Raw &r) {
  // pos walks the variable part in its stored order: name, destination addresses, source address,
  // group text. Each step must advance by the stored size, or everything after it is read from the
  // wrong place.
  uint32_t pos = r.hdrlen();
  uint8_t af = r.u8(49);
  uint32_t nlen = r.u8(88);
  int name_n = 0;
  const char *name = "(null)";
  if (nlen) {
    name = reinterpret_cast<const char *>(r.at(pos));
    // The name is limited by its stated length and by the bytes left in the message, and it may
    // end earlier at a zero byte.
    name_n = name ? int(strnlen(name, nlen < r.avail(pos) ? nlen : r.avail(pos))) : 0;
    if (!name) name = "";
    // Names are padded to 4 bytes: a length of 5 advances pos by 8.
    pos += (nlen + 3) & ~3u;
  } else {
    // The length of "(null)", which serves as the precision in the shared format.
    name_n = 6;
  }
  o.add("%.*s.%d, af=%d, at=%u, it=%d, agg int=%d, serv %d, aggr 0x%x", name_n, name,
        int(r.u32(32)), af, r.u16(40), r.u16(42), r.u16(46), int(r.u32(76)), r.u32(64));
  if (!o.ok()) return;
  uint32_t ndst = r.u32(84);
  // The arrays have room for eight: 4-byte entries from 220 reach 252, where the 2-byte entries
  // begin. A larger count would read one array's entries as the other's.
  if (ndst > 8) ndst = 8;
  char pfx[RTSLIB_FMT_TEXT_LEN];
  for (uint32_t i = 0; i < ndst && o.ok(); i++) {
    uint32_t bits = r.u16(220 + 4 * i);
    rtslib_format_prefix_n(pfx, sizeof pfx, r.at(pos), r.avail(pos), bits, af, 0);
    o.add("dst (%s:%u)", pfx, r.u16(252 + 2 * i));
    // An address takes whole 32-bit words, as many as its prefix length needs: 24 bits take 4
    // bytes, 33 take 8 and 128 take 16.
    pos += ((bits + 31) / 32) * 4;
    // Holding pos at the end makes later lookups find no bytes, instead of letting it run on with
    // each stated length.
    if (pos > r.n) pos = r.n;
  }
  uint32_t sbits = r.u16(276);
  rtslib_format_prefix_n(pfx, sizeof pfx, r.at(pos), r.avail(pos), sbits, af, 0);
  pos += ((sbits + 31) / 32) * 4;
  if (pos > r.n) pos = r.n;
  if (r.u8(278) && r.at(pos))
    o.add("src (%s:%u) group (%.*s)", pfx, r.u16(36), r.textlen(pos),
          reinterpret_cast<const char *>(r.at(pos)));
  else
    o.add("src (%s:%u) group (%s)", pfx, r.u16(36), "(null)");
}

// Returns false when a body met a text that did not fit.
bool render_body(Out &o, uint8_t type, const void *msg, const Raw &r, bool *line) {
  // Each case must read msg in the form that body_kind gives for its type: record cases cast it,
  // raw cases use r. Types 47 and 85 match no case here, because rtslib_format_output renders them
  // afterwards. An unlisted type adds nothing to the header.
  switch (type) {
  case 1:
    body_rttable(o, static_cast<const rtb_msg *>(msg));
    break;
  case 2:
    body_route(o, static_cast<const rt_msg *>(msg));
    break;
  case 5:
  case 6:
  case 7:
  case 8:
    // This body gets the cursor and the count by address, so it continues the same line and a null
    // cursor comes back to o.ok().
    quarn::rtsfmt::ifbody_render(type, msg, &o.cur, &o.rem);
    break;
  case 10:
  case 83:
    // A negative result is kept apart from a full buffer, so the caller returns -1 without the
    // "too small" warning.
    o.failed = quarn::rtsfmt::nexthop_body(type, msg, o.mode, o.h, &o.cur, &o.rem) < 0;
    break;
  case 13: {
    auto *m = static_cast<const mgr_msg *>(msg);
    char pfx[RTSLIB_FMT_TEXT_LEN];
    rtslib_format_prefix_n(pfx, sizeof pfx, m->group, m->group_len, m->group_plen, m->af, 0);
    o.add("af %d tid %d group %s nhidx %d", m->af, m->tid, pfx, int(m->nhidx));
    break;
  }
  case 14: {
    auto *m = static_cast<const dfw_msg *>(msg);
    // The test also keeps filter_len - 11 from wrapping, as it is unsigned. With 11 bytes or fewer
    // the body stays empty.
    if (m->filter && m->filter_len > 11) // the name starts 11 bytes in
      o.add("name=%.*s af=%d idx=%d fulllen=%d", slen(m->filter + 11, m->filter_len - 11),
            reinterpret_cast<const char *>(m->filter + 11), m->af, int(m->idx), int(m->fulllen));
    break;
  }
  case 16:
    body_iflstats(o, r);
    break;
  case 18: {
    auto *m = static_cast<const ifdest_msg *>(msg);
    char pfx[RTSLIB_FMT_TEXT_LEN];
    rtslib_format_prefix_n(pfx, sizeof pfx, m->pfx.addr, m->pfx.addr_len, m->pfx.plen, m->af, 0);
    o.add("%.*s.%u, af %d, %s, pfx %s/%u", slen(m->name, m->name_len), sptr(m->name), m->subunit,
          m->af, m->state & 0x01 ? "down" : "up", pfx, m->pfx.plen);
    break;
  }
  case 19: { // the interface index is the second carried word
    auto *m = static_cast<const res_msg_zeno *>(msg);
    char pfx[RTSLIB_FMT_TEXT_LEN];
    rtslib_format_prefix_n(pfx, sizeof pfx, m->prefix.addr, m->prefix.addr_len, m->prefix.plen,
                           m->af, 2);
    o.add("%s ifidx=%u plen=0x%x prefix=%s", rtslib_format_af(m->af), m->tag5_rec.value,
          m->prefix.plen, pfx);
    break;
  }
  case 20:
    body_ifdalarm(o, r);
    break;
  case 26:
    *line = body_rtstats(o, r);
    break;
  case 27: {
    auto *m = static_cast<const ifvc_msg *>(msg);
    if (m->ifd)
      o.add("ifd=%.*s", slen(m->ifd, m->ifd_len), sptr(m->ifd));
    else
      o.add("ifd=(null)");
    o.add(" vpci=0x%x ipdst=0x%x ifl_index=%d, flags=0x%x, flap-cnt=%d", m->vpci, m->ipdst,
          int(m->ifl_index.value), m->flags, m->flap_cnt);
    break;
  }
  case 28: {
    auto *m = static_cast<const ntbl_msg *>(msg);
    o.add("name=%.*s table_id=%d class_id=%d flags=%d", slen(m->name, m->name_len), sptr(m->name),
          m->table_id, m->class_id, m->flags);
    break;
  }
  case 31:
    o.add("num FCs = %u", r.u32(24));
    break;
  case 32:
    o.add("entries=%u", r.u16(32));
    break;
  case 34:
    o.add("ifl=%u table=%u type=%u entries=%u", r.u32(32), r.u16(36), r.u16(38), r.u16(44));
    break;
  case 36:
    o.add("id=%u, num entries=%u, datasize=%u", r.u16(32), r.u16(34), r.u16(36));
    break;
  case 37:
    o.add("ifl=%u, id=%u, type=%u, num=%u, size=%u", r.u32(32), r.u16(36), r.u16(38), r.u16(46),
          r.u16(48));
    break;
  case 38:
  case 39:
    o.add("ifl=%u, bandwidth=%u, burst=%u", r.u32(32), r.u32(36), r.u32(40));
    break;
  case 40: {
    auto *m = static_cast<const sample_msg *>(msg);
    o.add("proto=%d, rate=%d, max-pps=%d, NH-index=%d, class=%d, run-len=%d, num_ingr_ifl %d, "
          "num_egr_ifl %d, "
          "num_ingr_vlan %d, num_egr_vlan %d, ifd-index=%d, op_bd_id %d, inst_id=%d, "
          "inst_name=%.*s, flags=%#x",
          m->proto, int(m->rate), m->max_pps, int(m->nh_index), m->class_, m->run_len,
          int(m->num_ingr_ifl), int(m->num_egr_ifl), int(m->num_ingr_vlan), int(m->num_egr_vlan),
          m->ifd_index, m->op_bd_id, m->inst_id, slen(m->inst_name, sizeof m->inst_name),
          reinterpret_cast<const char *>(m->inst_name), m->flags);
    break;
  }
  case 41:
    body_sainfo(o, r);
    break;
  case 43:
    body_monitoring(o, r);
    break;
  case 46: {
    auto *m = static_cast<const ifvp_msg *>(msg);
    o.add("ifdev index %d, vpi %d, flags %d", m->ifdev_index, m->vpi, m->flags);
    break;
  }
  case 49: {
    auto *m = static_cast<const rts_commit_msg *>(msg);
    o.add("peer_type=%u peer_index=%u peer_slot=%u cp_seq_num=%#x commit_flags=%#x", m->peer_type,
          m->peer_index, m->peer_slot, m->cp_seq_num, m->commit_flags);
    break;
  }
  case 53:
    o.add("picidx=%d, cfgtype=%d, cfgidx=%d", r.u16(36), r.u16(38), r.u16(40));
    break;
  case 68: {
    auto *m = static_cast<const pic_msg *>(msg);
    o.add("pic idx 0x%x id 0x%x flags 0x%x seq %d ", m->pic_idx, m->id, m->flags,
          int(m->hdr.rtsh_seq));
    break;
  }
  case 69: {
    auto *m = static_cast<const ksync_msg *>(msg);
    o.add("seqno 0x%x cp cookie 0x%" PRIx64 " flags 0x%x seq %d ", m->seqno, m->cp_cookie, m->flags,
          int(m->hdr.rtsh_seq));
    break;
  }
  case 71:
    o.add("ifl=%u, frag_map_id=%u, entries=%u, data-size %u", r.u32(32), r.u32(36), r.u32(40),
          r.u32(48));
    break;
  case 72:
    rtslib_format_gencfg_blob(msg, &o.cur, &o.rem);
    break;
  case 82:
    body_stp(o, static_cast<const stp_msg *>(msg));
    break;
  case 84: {
    auto *m = static_cast<const vlan_msg *>(msg);
    o.add("Vlan Inst=%u Index=%u, Tag=%u, HW Token=%u", m->inst, m->index, m->tag, m->hw_token);
    break;
  }
  case 87: {
    auto *m = static_cast<const mesh_group_msg *>(msg);
    o.add("Meshgroup %.*s af=%u rtb_id=%u index=%u flags=%u\n", slen(m->name, m->name_len),
          sptr(m->name), m->af, m->rtb_id, m->index, m->flags);
    break;
  }
  case 88: {
    auto *m = static_cast<const analyzer_msg *>(msg);
    o.add("an_index=%u op_nh=%u num_ingr_ifl=%u num_egr_ifl=%u num_ingr_vlan=%u num_egr_vlan=%u "
          "op_vlan_id=%u",
          m->an_index, m->op_nh, m->num_ingr_ifl, m->num_egr_ifl, m->num_ingr_vlan, m->num_egr_vlan,
          m->op_vlan_id);
    break;
  }
  case 89: {
    auto *m = static_cast<const bd_msg *>(msg);
    o.add("Bridge Domain %.*s, index %u, flags %u, cfg flags %u, rtb %u, vlan %d IRB IFL %u, vlan "
          "token 0x%x\n",
          slen(m->name, m->name_len), sptr(m->name), m->index, m->flags, m->cfg_flags, m->rtb,
          m->vtag.vlan[0], m->irb_ifl, m->vlan_token);
    break;
  }
  case 90:
    body_ifbd(o, static_cast<const ifbd_msg *>(msg));
    break;
  case 94: {
    auto *m = static_cast<const fc_fabric_msg *>(msg);
    o.add("Fabric %.*s Inst=%u Index=%u, Tag=%u, Flag=%u", slen(m->name, m->name_len),
          sptr(m->name), m->inst, m->index, m->tag, m->flag);
    break;
  }
  case 96:
    body_pktinject(o, static_cast<const pktinject_msg *>(msg));
    break;
  case 98:
    body_notify(o, static_cast<const notify_msg *>(msg));
    break;
  case 102: {
    auto *m = static_cast<const rts_marker_msg *>(msg);
    o.add("cookie=0x%" PRIx64 " seq-no=0x%x alias_seq-no=0x%x flags=0x%x ", m->cookie, m->seq_no,
          m->alias_seq_no, m->flags);
    // Bit 0x02 selects RRM; without it the text is SAM, whatever the other flags are.
    o.add("%s\n", m->flags & 0x02 ? "RRM" : "SAM");
    break;
  }
  default:
    break;
  }
  return o.ok();
}

} // namespace

namespace quarn::rtsfmt {

// Appends at *cursor and moves it onto the new terminator, so the next text overwrites that byte.
// With 10 bytes left, 5 characters leave 5. 9 characters still fit and leave 1, while 10 are cut
// to 9 and set the cursor to null. The cut text stays in the buffer, terminated.
void vfill(char **cursor, int32_t *remaining, const char *fmt, va_list ap) {
  if (!cursor || !*cursor || !remaining) return;
  // A count of 0 or less must stop here, since converting a negative one to size_t would give
  // vsnprintf a huge size.
  if (*remaining <= 0) {
    *cursor = nullptr;
    return;
  }
  int n = vsnprintf(*cursor, size_t(*remaining), fmt, ap);
  if (n < 0) {
    *cursor = nullptr;
    return;
  }
  *remaining -= n;
  // A text that leaves no byte gave its last character to the terminator.
  if (*remaining <= 0)
    *cursor = nullptr;
  else
    *cursor += n;
}

// cur and rem point to the caller's own variables, so progress and failure are seen there without
// copying anything back.
void Cursor::add(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfill(cur, rem, fmt, ap);
  va_end(ap);
}

// Bytes of a stored text field, up to the first zero byte.
int slen(const uint8_t *p, uint32_t n) {
  return p ? int(strnlen(reinterpret_cast<const char *>(p), n)) : 0;
}
// Pairs with slen: a null field gives length 0 and an empty text, so "%.*s" never receives a null
// pointer. A stored text need not end in a zero byte, so print it with slen as the precision.
const char *sptr(const uint8_t *p) {
  return p ? reinterpret_cast<const char *>(p) : "";
}

// Tells how a type's message must be laid out before it is formatted. record may be null;
// otherwise it gets the record's name, or null for the raw and none kinds. A type added to
// render_body needs an entry here too, as the two lists are kept by hand.
BodyKind body_kind(uint8_t type, const char **record) {
  static const struct {
    uint8_t type;
    const char *record;
  } kRecords[] = {
      {1, "rtb_msg"},        {2, "rt_msg"},         {14, "dfw_msg"},        {18, "ifdest_msg"},
      {27, "ifvc_msg"},      {28, "ntbl_msg"},      {40, "sample_msg"},     {46, "ifvp_msg"},
      {82, "stp_msg"},       {84, "vlan_msg"},      {87, "mesh_group_msg"}, {88, "analyzer_msg"},
      {89, "bd_msg"},        {90, "ifbd_msg"},      {13, "mgr_msg"},        {49, "rts_commit_msg"},
      {68, "pic_msg"},       {69, "ksync_msg"},     {98, "notify_msg"},     {102, "rts_marker_msg"},
      {94, "fc_fabric_msg"}, {96, "pktinject_msg"}, {5, "ifdev_msg"},       {6, "ifl_msg"},
      {7, "iff_msg"},        {8, "ifa_msg"},        {72, "gencfg_msg"},     {10, "rnh_msg"},
      {83, "rnhc_msg"},      {19, "res_msg_zeno"}};
  // 47 and 85 are rendered from the raw message after the body
  static const uint8_t kRaw[] = {16, 20, 26, 31, 32, 34, 36, 37, 38,
                                 39, 41, 43, 47, 53, 71, 85};
  if (record) *record = nullptr;
  for (auto &r : kRecords)
    if (r.type == type) {
      if (record) *record = r.record;
      return BodyKind::record;
    }
  for (uint8_t t : kRaw)
    if (t == type) return BodyKind::raw;
  return BodyKind::none;
}

} // namespace quarn::rtsfmt

extern "C" {

// C entry to the same append. After a text does not fit, *cursor is null and further calls do
// nothing, so a caller can make several calls and check once.
void rtslib_fill_format_buf(char **cursor, int32_t *remaining, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  quarn::rtsfmt::vfill(cursor, remaining, fmt, ap);
  va_end(ap);
}

// Titles for the four header fields, in the order rtslib_format_output writes them.
const char *rtslib_brief_output_header(void) {
  return "sender   flag    type       op";
}

// The first part is one choice in order of precedence, 0x10, 0x01, 0x04, then "P"; the 0x80 and
// 0x40 letters are added after it. So 0x85 gives "LI" and 0xC4 gives "CLIH". The longest result,
// "ANYIH", needs 6 bytes with its terminator.
const char *rtslib_format_msg_flags(uint8_t f, char *text, uint32_t size) {
  if (!text || !size) return text;
  snprintf(text, size, "%s%s%s",
           f & 0x10   ? "ANY"
           : f & 0x01 ? "L"
           : f & 0x04 ? "CL"
                      : "P",
           f & 0x80 ? "I" : "", f & 0x40 ? "H" : "");
  return text;
}

// Returns 0 when the whole text fitted, and -1 for bad arguments, a body's own failure or a full
// buffer. After the last two, buf still holds the part written so far, so callers must check the
// result before using the text.
int rtslib_format_output(rtslib_cookie *h, char *buf, uint32_t buflen, uint32_t mode,
                         const void *msg) {
  if (!buf || !buflen || !msg) {
    // Leaves an empty string when only the message is missing.
    if (buf && buflen) buf[0] = 0;
    return -1;
  }
  memset(buf, 0, buflen);
  // The count of bytes left is signed, so larger buffers are used only up to INT32_MAX.
  Out o{buf, buflen > INT32_MAX ? INT32_MAX : int32_t(buflen), mode, h};
  const uint8_t *p = static_cast<const uint8_t *>(msg);
  uint8_t type = p[RTSH_OFF_TYPE];
  // Whether a closing newline is due. Type 26 has no header and may write nothing, so its body
  // decides; the other types have a header and always set it.
  bool line = false;
  if (type != 26) {
    uint32_t sender;
    memcpy(&sender, p + RTSH_OFF_ID, 4);
    char flags[8];
    rtslib_format_msg_flags(p[RTSH_OFF_FLAGS], flags, sizeof flags);
    // Width and precision are equal in each field, so longer texts are cut and the columns stay
    // aligned: "ANYIH" appears as "ANYI". The header takes 35 characters with its spaces.
    o.add("%-10.10s %-4.4s %-10.10s %-8.8s", rtslib_format_msg_sender_id(sender), flags,
          rtslib_format_rtm_type(type), rtslib_format_op(p[RTSH_OFF_OP]));
    line = true;
  }
  // The result is not needed, because the cursor in o already shows whether the body fitted.
  if (o.ok() && type <= 102) render_body(o, type, msg, Raw(msg), &line);
  if (o.failed) return -1;
  if (o.ok() && (type == 47 || type == 85)) {
    // These two types are printed into a local buffer first, then appended as data through "%s",
    // so a percent sign in the text is not taken as a format.
    char t[514];
    if (type == 47)
      rtslib_ifsm_print(msg, t, sizeof t, mode);
    else
      rtslib_ifsclim_print(msg, t, 257);
    o.add("%s", t);
  }
  // The newline needs room as well: 127 characters in a 128-byte buffer leave only the terminator,
  // and the call fails here.
  if (o.ok() && line) o.add("\n");
  if (!o.ok()) {
    rtslib_err(h, RTSLIB_WARNING, "%s", kTooSmall);
    return -1;
  }
  return 0;
}

// buf must have at least 128 bytes, all of which are cleared first. After the 35-character header,
// the newline and the terminator, 91 characters remain for the body.
int rtslib_format_brief_output(rtslib_cookie *h, char *buf, const void *msg) {
  return rtslib_format_output(h, buf, 128, 1, msg);
}

// The text is built in a 2048-byte stack buffer, and a longer one is not printed in part: an error
// line goes to the stream instead. The flush makes the output visible at once, at the cost of a
// write per message.
void rtslib_print_msg_to_file(rtslib_cookie *h, FILE *stream, uint32_t mode, const void *msg) {
  if (!stream || !msg) return;
  char text[2048];
  int rc = rtslib_format_output(h, text, sizeof text, mode, msg);
  if (rc == 0)
    fputs(text, stream);
  else
    fprintf(stream, "rtslib_format_output error: %s\n", plat_strerror(rc));
  fflush(stream);
}

} // extern "C"
