// Bodies of the next-hop (type 10, rnh_msg) and composite next-hop (type 83,
// rnhc_msg) records. The RPF element of the next hop's list (nh_info
// discriminant 16, length in its tag1_value) holds, by tag: 1 interface
// index, 2 the input and output labels, 3 weight, 4 flags, 5 session id,
// 6 type, 7 generation, 8 the minimum rate (inverse policer), 9 status,
// 10 reference count. A composite tunnel's tag7_bytes are its tunnel data:
// key, destination and source address.
#include "fmt_internal.h"

#include <quarn/rts_idl_gen.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "quarn/plat_const.h"

namespace quarn::rtsfmt {
namespace {

// The first info element of a type among the first n of the header's list.
const rts_msg_info *find_info(const rts_hdr &h, uint32_t n, uint32_t type) {
  // Null slots in the list are skipped. With duplicates the lowest index wins, and callers treat a
  // null result as "print nothing for this type".
  for (uint32_t i = 0; i < n; i++)
    if (h.rtsh_info[i] && h.rtsh_info[i]->info_type == type) return h.rtsh_info[i];
  return nullptr;
}

// A list of u32 entries in a fixed local text; an entry that does not fit
// ends the list.
template <size_t N> struct ListText {
  // Starts as an empty string, so a list with no entries still prints as valid, empty text.
  char buf[N] = "";
  Text t{buf, N};
  void add(const char *fmt, uint32_t v) {
    if (t.full) return;
    // Sixteen bytes hold the longest piece in use here: ten digits, one separator and the
    // terminator.
    char piece[16];
    int n = snprintf(piece, sizeof piece, fmt, v);
    // The sum must stay below N to leave room for the terminator. With N = 128 and 8-byte pieces,
    // 15 entries use 120 bytes and the 16th would reach 128, so it is dropped whole rather than
    // cut inside a number.
    if (n < 0 || t.len + uint32_t(n) >= N) {
      t.full = true;
      return;
    }
    t.add("%s", piece);
  }
};

// The type value is the array index, so entry order matters: 1 gives GRE-V4, 5 gives
// IPv4-over-IPv6. Zero and values from 7 up give "?".
const char *tunnel_type_name(uint8_t v) {
  static const char *const kNames[] = {"?",     "GRE-V4",         "GRE-V6", "VXLAN",
                                       "SR-V6", "IPv4-over-IPv6", "UDP-V4"};
  return v < sizeof kNames / sizeof *kNames ? kNames[v] : "?";
}

const char *comp_function_name(uint16_t v) {
  static const char *const kNames[] = {"???",
                                       "Flood",
                                       "SH",
                                       "D-fdist",
                                       "D-SH",
                                       "Chain",
                                       "???",
                                       "???",
                                       "???",
                                       "multicast",
                                       "DCF Flabel",
                                       "Protection",
                                       "P2MP",
                                       "Load Balance",
                                       "Vxlan Unicast Encapsulation NH",
                                       "Vxlan Multicast Encapsulation NH",
                                       "Vxlan Decapsulation NH",
                                       "Packet Rewrite",
                                       "Anchor",
                                       "Tunnel",
                                       "EVPN MCNH selector",
                                       "VIP Load Balance",
                                       "VIP Load Balance Demux",
                                       "PBB Unicast Encapsulation NH",
                                       "PBB Multicast Encapsulation NH"};
  return v < sizeof kNames / sizeof *kNames ? kNames[v] : "???";
}

// Reads four bytes in host byte order, or gives 0 when the data is null or too short. Testing off
// < len first keeps the unsigned len - off from wrapping, and memcpy allows an unaligned source.
// With len 4, offset 0 is read and offset 4 gives 0.
uint32_t word_at(const uint8_t *p, uint32_t len, uint32_t off) {
  uint32_t v = 0;
  if (p && off < len && len - off >= 4) memcpy(&v, p + off, 4);
  return v;
}

// ---- next hop ----

void rpf_list(Cursor &o, const rnh_msg &m) {
  // This union member is meaningful only under discriminant 16, which body_nexthop checks before
  // calling.
  const mcast_rpf_element_list &l = m.nh_info.u.mcast_rpf_element_list;
  // A null list prints no rows, although the heading still shows the recorded count.
  uint32_t n = l.tag2_list ? l.tag2_count : 0;
  o.add(" RPF info  type=%u len=%u num-elems=%u\n", m.nh_info.rnh_type, l.tag1_value, l.tag2_count);
  for (uint32_t i = 0; i < n && o.ok(); i++) {
    const mcast_rpf_element_info &e = l.tag2_list[i];
    // both label records hold the input label, then the output label
    uint32_t ilbl = 0, olbl = 0;
    // The discriminant picks the union member to read. With any value other than 1 or 2 both
    // labels stay 0, so the row keeps its full set of columns.
    if (e.tag2_union.disc == 1) {
      ilbl = e.tag2_union.u.mpls_data.tag1_value;
      olbl = e.tag2_union.u.mpls_data.tag2_value;
    } else if (e.tag2_union.disc == 2) {
      ilbl = e.tag2_union.u.ip_data.tag1_value;
      olbl = e.tag2_union.u.ip_data.tag2_value;
    }
    uint32_t minrate = e.tag8_union.disc == 1 ? e.tag8_union.u.inverse_policer.tag1_value : 0;
    o.add("{ifidx=%u ilbl=%u olbl=%u wt=%u flags=0x%x session id=%u type=%u gen_num=%u "
          "status=%u ref=%u minrate=%u}\n",
          e.tag1_rec.value, ilbl, olbl, e.tag3_value, e.tag4_value, e.tag5_value, e.tag6_value,
          e.tag7_value, e.tag9_value, e.tag10_value, minrate);
  }
}

// Zero entries are skipped, so 4, 0, 6 prints as "4 6 ". The label is printed even if no entry
// follows it.
void child_list(Cursor &o, const char *label, const idl_u32_rec *list, uint32_t count) {
  o.add("%s", label);
  for (uint32_t i = 0; list && i < count && o.ok(); i++)
    if (list[i].value) o.add("%d ", int(list[i].value));
}

void nh_info_elements(Cursor &o, const rnh_msg &m) {
  const rts_hdr &h = m.header;
  if (!h.rtsh_info) return;
  // Elements print in list order and repeated types print each time, unlike the composite body,
  // which looks up one element per type.
  for (uint32_t i = 0; i < h.rtsh_info_len && o.ok(); i++) {
    const rts_msg_info *e = h.rtsh_info[i];
    if (!e) continue;
    switch (e->info_type) {
    case 0x02000001:
    case 0x02000022: {
      char text[2048];
      rnh_decode_opaque_tlv(e->member.opaque_data.data, e->member.opaque_data.data_len, text,
                            m.type);
      o.add("%s", text);
      break;
    }
    case 0x02000003:
      o.add(" af_fixup=%s", rtslib_format_af(e->member.af_fixup.af));
      break;
    case 0x02000004:
      // The value is stored unsigned, and the cast restores its sign: 0xfffffffd prints as -3.
      o.add(" iflidx_fixup = %d", int(e->member.s32));
      break;
    case 0x02000005:
      o.add(" nh_adders=0x%016" PRIx64, e->member.rnhtlv_adders.value);
      break;
    case 0x02000008:
      child_list(o, "child_nh=", e->member.rnhtlv_cont_cnh_indices.child_list,
                 e->member.rnhtlv_cont_cnh_indices.child_count);
      break;
    case 0x02000009:
      child_list(o, "child_ifl=", e->member.rnhtlv_cont_cifl_indices.child_list,
                 e->member.rnhtlv_cont_cifl_indices.child_count);
      break;
    case 0x02000014:
      if (uint32_t v = e->member.rnhtlv_oam_session_id.oam_id) o.add(" oam-id = %u", v);
      break;
    case 0x02000019:
      // This text and the sgid text end in a newline, so whatever follows them starts on a new
      // line.
      o.add(" nh-version id = %u\n", e->member.rnhtlv_version_id.value);
      break;
    case 0x0200001c:
      o.add(" sgid = %u\n", e->member.rnhtlv_stats_id_group_id.value);
      break;
    // Other types print nothing and are no error, so a record with unfamiliar elements still
    // renders.
    default:
      break;
    }
  }
}

void nh_mpls(Cursor &o, const rnh_msg &m) {
  // Type 5 next hops print no MPLS data even when a record is present. For the other types only
  // the first record is shown, whatever mpls_count says.
  if (m.type == 5 || !m.mpls || !m.mpls_count) return;
  const msg_tagp &d = m.mpls[0];
  const msg_tag_int &t = d.tag;
  // Opcodes 1 to 13 are rendered; 0 and 14 suppress the whole MPLS section, labels included.
  if (t.opcode < 1 || t.opcode > 13) return;
  o.add("MPLS Data: opcode=%u, flags=0x%x, selfid=%u, parentid=%u, mtu=%u, lbl_count=%u, "
        "policer_count=%u ",
        t.opcode, t.flags, t.selfid, t.parentid, t.mtu, t.label_count, d.policer_count);
  uint32_t n = t.labels ? t.label_count : 0;
  for (uint32_t i = 0; i < n && o.ok(); i++)
    o.add("label[%u]: label=%u, proto=%u, lb_attr=%s ", i, msg_tag_label_get_label(&t.labels[i]),
          msg_tag_label_get_label_proto(&t.labels[i]),
          rtslib_format_lb_attr(msg_tag_label_get_lb_attr(&t.labels[i])));
}

// Prints family, gateway, the main line, the RPF list, the info elements and MPLS data, in that
// order. Each later section is reached only while the cursor is still good.
void body_nexthop(Cursor &o, const rnh_msg &m, uint32_t mode) {
  o.add("%s", rtslib_format_af(m.af));
  if (m.gateway && m.gateway_count) {
    const sockaddr_idl &gw = m.gateway[0];
    // A first byte of 0, the address's own length byte, counts as no gateway even when sa_len is
    // non-zero.
    if (gw.sa && gw.sa_len && gw.sa[0]) {
      char text[RTSLIB_FMT_TEXT_LEN];
      rtslib_format_sockaddr(text, gw.sa, gw.sa_len, (mode & RTSLIB_FMT_MODE_NO_INET) ? 1 : 0);
      o.add(" %s", text);
    }
  }
  // The multicast route text is collected first because it goes at the very end of the main line,
  // after the req_ack mark.
  char mcrt[2048];
  Text t{mcrt, sizeof mcrt};
  mcrt[0] = 0;
  // The table has 128 slots, so a larger count is cut to 128 to keep the loop inside it.
  uint32_t n = m.mcrt_count < 128 ? m.mcrt_count : 128;
  for (uint32_t i = 0; i < n && !t.full; i++) {
    // A zero entry prints one space and non-zero entries get no separator of their own: 5, 0, 7, 8
    // becomes "mcrtc=5 mcrtc=7mcrtc=8".
    if (int32_t v = int32_t(m.mcrt[i].value))
      t.add("mcrtc=%d", v);
    else
      t.add(" ");
  }
  // Nulling the shared cursor is what tells the caller of the failure. It happens before the main
  // line is added, so no shortened route list is printed. For scale, 128 entries of 17 characters
  // need 2176 bytes, more than the 2048 here.
  if (t.full) { // an entry that does not fit fails the rendering
    *o.cur = nullptr;
    return;
  }
  o.add(" nh=%s flags=0x%x uflags=0x%x idx=%u ifidx=%u filteridx=%d tid=%u lr_id=%d %s %s",
        rtslib_format_nexthop_type(m.type), m.flags, m.uflags, m.idx.value, m.ifidx.value,
        m.filteridx, m.tid, m.lr_id, m.header.rtsh_flags & 0x02 ? " req_ack" : "", mcrt);
  if (!o.ok()) return;
  // The discriminant test must come before the length test, since the length is read from the
  // union member it selects. A zero length hides the list even if elements are present.
  if (m.type == 19 && m.nh_info.rnh_type == 16 && m.nh_info.u.mcast_rpf_element_list.tag1_value)
    rpf_list(o, m);
  if (!o.ok()) return;
  nh_info_elements(o, m);
  if (!o.ok()) return;
  nh_mpls(o, m);
}

// ---- composite next hop ----

void comp_tunnel(Cursor &o, const nh_comp_tunnel_params_idl &p) {
  o.add("tuntype %s encapid %u  decapid %u tunid %u  flags 0x%x anchor_id %u ",
        tunnel_type_name(p.tuntype), p.encapid, p.decapid, p.tunid, p.flags, p.anchor_id);
  // the tunnel data: key, destination and source address
  if (!p.tag7_bytes || !p.tag7_len) return;
  // The words lie at offsets 0 (key), 4 (destination) and 8 (source). If the data is shorter than
  // that, word_at supplies 0 and the field still prints.
  uint32_t key = word_at(p.tag7_bytes, p.tag7_len, 0);
  if (p.tuntype == 1) {
    o.add("srcip 0x%x destip 0x%x ", word_at(p.tag7_bytes, p.tag7_len, 8),
          word_at(p.tag7_bytes, p.tag7_len, 4));
    // The same word is shown twice when flag 4 is set, as a decimal grekey and a hex antispoof: 42
    // and 0x2a. Without the flag only the antispoof form appears.
    if (p.flags & 4) o.add("grekey %u ", key);
    o.add("antispoof 0x%x ", key);
  } else if (p.tuntype == 5) {
    o.add("antispoof 0x%x ", key);
  }
}

void comp_mpls(Cursor &o, const msg_tagp &d) {
  const msg_tag_int &t = d.tag;
  char buf[200];
  Text b{buf, sizeof buf};
  buf[0] = 0;
  // The offset is sign-extended before it is printed unsigned, so -1 appears as 4294967295.
  b.add("opcode=%u, offset=%u, flags=0x%x, selfid=%u, parentid=%u, mtu=%u, label_count=%u, "
        "policer_count=%u ",
        t.opcode, uint32_t(int32_t(t.offset)), t.flags, t.selfid, t.parentid, t.mtu, t.label_count,
        d.policer_count);
  uint32_t n = t.labels ? t.label_count : 0;
  // Filling the 200-byte text merely ends the list. Unlike an overflow of the route entries in
  // body_nexthop, it does not fail the rendering, and the part that fitted is still printed.
  for (uint32_t i = 0; i < n && !b.full; i++) {
    const msg_tag_label &l = t.labels[i];
    b.add("label_proto=%u, label_cos_action=%u, label_cos_value=%u, label=%u, "
          "label_ttl_action=%u, lb_attr=%s ",
          msg_tag_label_get_label_proto(&l), msg_tag_label_get_label_cos_action(&l),
          msg_tag_label_get_label_cos_value(&l), msg_tag_label_get_label(&l),
          msg_tag_label_get_label_ttl_action(&l),
          rtslib_format_lb_attr(msg_tag_label_get_lb_attr(&l)));
  }
  o.add("comp label: %s ", buf);
}

// Returns -1 only for an unusable element count. Running out of output space returns 0 here,
// because the cursor itself carries that failure.
int body_composite(Cursor &o, const rnhc_msg &m, rtslib_cookie *h) {
  o.add("nh=%s idx=%d refcnt=%u, af=%s, tid=%u hw_token=%u ", rtslib_format_nexthop_type(24),
        int(m.idx.value), m.refcnt, rtslib_format_af(m.af ? m.af : m.af2), m.tid, m.hw_token);
  if (!o.ok()) return 0;
  const rts_hdr &hd = m.header;
  // A record without info elements is valid and ends after the main line.
  if (!hd.rtsh_info || !hd.rtsh_info_len) return 0;
  // Only the low 16 bits of the count are used: 65537 means one element, while 65536 becomes 0 and
  // is rejected below.
  uint32_t n = uint16_t(hd.rtsh_info_len);
  if (!n) {
    rtslib_err(h, RTSLIB_ERROR, "Failed to parse TLVs on composite-NH msg: %s\n",
               plat_strerror(EINVAL));
    return -1;
  }
  // Looking everything up first fixes the output order, whatever order the elements have in the
  // list, and ignores later duplicates of a type.
  const rts_msg_info *fn = find_info(hd, n, 0x04000002);
  const rts_msg_info *tun = find_info(hd, n, 0x0400001b);
  const rts_msg_info *dlnh = find_info(hd, n, 0x0400001d);
  const rts_msg_info *comp = find_info(hd, n, 0x04000001);
  const rts_msg_info *derv = find_info(hd, n, 0x04000003);
  const rts_msg_info *filt = find_info(hd, n, 0x04000005);
  const rts_msg_info *mpls = find_info(hd, n, 0x04000008);
  if (fn) {
    uint16_t f = fn->member.nh_comp_func.value;
    o.add("fn=%s ", comp_function_name(f));
    // Tunnel parameters need both function 19 and a tunnel element. Under another function the
    // tunnel element is passed over silently.
    if (f == 19 && tun) comp_tunnel(o, tun->member.nh_comp_tunnel_params_idl);
    if (!o.ok()) return 0;
  }
  if (dlnh) {
    const nh_comp_dlnh_params_idl &d = dlnh->member.nh_comp_dlnh_params_idl;
    o.add("dlnh_flags 0x%x dlnh_list_len %u ", d.dlnh_flags, d.dlnh_list_len);
    ListText<128> l;
    for (uint32_t i = 0; d.dlnh_list && i < d.dlnh_list_len && !l.t.full; i++)
      l.add("%u ", d.dlnh_list[i]);
    o.add("dlnh-list=%s ", l.buf);
  }
  // Shared by the comp and derv lists. Each call has its own 128-byte text, so a long list is
  // shortened to whole entries without failing the rendering.
  auto u32_list = [&o](const char *label, const idl_u32_rec *list, uint32_t count) {
    ListText<128> l;
    for (uint32_t i = 0; list && i < count && !l.t.full; i++)
      l.add("%u,", list[i].value);
    o.add("%s=%s ", label, l.buf);
  };
  if (comp) {
    u32_list("comp", comp->member.nh_comp_nh_list_idl.comp_list,
             comp->member.nh_comp_nh_list_idl.comp_count);
    if (!o.ok()) return 0;
  }
  if (derv) {
    u32_list("derv", derv->member.nh_comp_derived_nh_list_idl.derv_list,
             derv->member.nh_comp_derived_nh_list_idl.derv_count);
    if (!o.ok()) return 0;
  }
  if (filt) {
    o.add("filter %u ", filt->member.nh_comp_filter_idx.value);
    if (!o.ok()) return 0;
  }
  if (mpls) comp_mpls(o, mpls->member.msg_tagp);
  return 0;
}

} // namespace

// The type decides the cast, so msg must really point to the matching record. Other types, a null
// msg and an already failed cursor print nothing and return 0. Output space is tracked through the
// caller's cursor and remaining.
int nexthop_body(uint8_t type, const void *msg, uint32_t mode, rtslib_cookie *h, char **cursor,
                 int32_t *remaining) {
  Cursor o{cursor, remaining};
  if (!msg || !o.ok()) return 0;
  if (type == 10) {
    body_nexthop(o, *static_cast<const rnh_msg *>(msg), mode);
    return 0;
  }
  if (type == 83) return body_composite(o, *static_cast<const rnhc_msg *>(msg), h);
  return 0;
}

} // namespace quarn::rtsfmt
