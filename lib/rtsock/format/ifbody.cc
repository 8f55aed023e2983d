// Bodies of the interface messages: device (5), logical interface (6), family
// (7) and address (8), each a summary line and the texts of the interface
// info elements its header carries.
#include "fmt_internal.h"
#include "gencfg_decode.h"

#include <quarn/rts_format_if.h>
#include <quarn/rts_idl_gen.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

// The formatter's cursor and remaining count; ADD appends with the format
// checked by the compiler.
using Out = quarn::rtsfmt::Cursor;
using quarn::rtsfmt::slen;
using quarn::rtsfmt::sptr;

// Class-0 elements of the header's info list, in order.
template <typename F> void each_info(const rts_hdr &h, F f) {
  // A null list gives no calls, and null slots are skipped, so the callback gets a reference to a
  // real entry and needs no check of its own.
  if (!h.rtsh_info) return;
  for (uint32_t i = 0; i < h.rtsh_info_len; i++)
    if (const rts_msg_info *e = h.rtsh_info[i]) f(*e);
}
// The walk has no early exit, so the `!found` test is what makes the first match win over later
// duplicates. The result points into the header's own list and is only good while the message is;
// null means the type is absent.
const rts_msg_info *first_info(const rts_hdr &h, uint32_t type) {
  const rts_msg_info *found = nullptr;
  each_info(h, [&](const rts_msg_info &e) {
    if (!found && e.info_type == type) found = &e;
  });
  return found;
}

// Ten bytes as colon-separated hex: 20 digits, 9 colons and the terminator fill the 30 bytes of
// text exactly. `set` stays false when all ten bytes are zero, which callers take as no segment
// and print nothing.
struct Esi {
  char text[30];
  bool set = false;
  explicit Esi(const uint8_t *b) {
    for (int i = 0; i < 10; i++)
      set = set || b[i];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
  }
};

const char *mode_text(uint8_t m) {
  static const char *const kModes[] = {"single-homed", "single-active", "all-active",
                                       "invalid-mode"};
  // Values 3 and above share the last entry, so a mode of 7 reads slot 3, "invalid-mode", and
  // never indexes past the table.
  return kModes[m > 3 ? 3 : m];
}

const char *bind_type_text(uint8_t t) {
  static const char *const kTypes[] = {"(unknown bind type)", "filter",          "policer",
                                       "L2 policer",          "implicit filter", "tricolor policer",
                                       "arp policer",         "interface class", "rpf fail filter",
                                       "flood filter",        "dialer filter",   "simple filter",
                                       "service filter psf",  "service filter"};
  // The table holds 14 texts, so 13 is the last valid index; 14 and up fall back to slot 0, as 0
  // itself does. A new type must be added at its own numeric position.
  return kTypes[t < sizeof kTypes / sizeof *kTypes ? t : 0];
}

const char *preempt_text(uint8_t no_preempt) {
  // The empty string still follows the space in the callers' formats, so their text ends in a
  // blank when the flag is clear.
  return no_preempt ? "no-preempt" : "";
}

// ---- type 5 ----

void body_ifdev(Out &o, const ifdev_msg *m) {
  // Stands in when the message has no media entry, so the summary line keeps all its fields and
  // the media ones print as 0. Only the first media entry is ever shown.
  static const ifmedia kNoMedia{};
  const ifmedia &md = m->media && m->media_count ? m->media[0] : kNoMedia;
  o.add("%.*s mtu=%d dflags=0x%x flags=0x%x sflags=0x%x idx=%d, gen=%d, i2c-id=%d, ifm-hw-qs=%d, "
        "ifm-use-max-qs=%d, ifm-flags=%d, linkflags %x, priv_flags %x  snmpid=%u, "
        "hier-levels=%d, l2-count=%d",
        slen(m->name, m->name_len), sptr(m->name), int(md.mtu), unsigned(m->ifdm_devflags),
        m->ifdm_flags, m->sflags, int(m->ifdm_index), int(m->ifdm_generation), int(md.i2c_id),
        int(md.cos_info.ifm_hw_qs), int(md.cos_info.ifm_use_max_qs), int(md.cos_info.ifm_flags),
        unsigned(md.linkflags), unsigned(md.priv_flags), m->ifdm_snmp_id.value, int(md.hier_levels),
        int(md.l2_count));
  each_info(m->header, [&](const rts_msg_info &e) {
    const auto &u = e.member;
    // info_type decides which member of the element is read, so each case must touch only the
    // member belonging to its type. Unlisted types print nothing.
    switch (e.info_type) {
    case 245:
      // Handing over the cursor's own pointers lets the helper append to the same buffer and lets
      // the text after it carry on from there.
      rtslib_format_dfw_info(o.cur, o.rem, &u.dfw_apply_info);
      break;
    case 326: {
      const uint8_t *n = u.if_pfe_ps_options.tag1_value;
      o.add(" anchor-point %.*s", slen(n, sizeof u.if_pfe_ps_options.tag1_value), sptr(n));
      break;
    }
    case 378:
      o.add(" fpc_i2c_id_type 0x%x", unsigned(u.ifd_fpc_i2c_id.fpc_i2c_id_type));
      break;
    case 379:
      o.add(" is_ready 0x%x", unsigned(u.ifd_vcp_resync_ready.is_ready));
      break;
    case 385: {
      const if_ether_esi_info &s = u.if_ether_esi_info;
      Esi esi(s.esi);
      // This break leaves the switch, not the walk, so later elements are still printed.
      if (!esi.set) break;
      // Six hex pairs, five colons and the terminator make 18.
      char mac[18];
      const uint8_t *b = s.src_bmac;
      snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
               b[5]);
      o.add(" ESI %s mode:%s source_bmac:%s df-type: %u pref:%d %s", esi.text,
            mode_text(s.esi_mode), mac, unsigned(s.df_type), int(s.df_pref),
            preempt_text(s.no_preempt));
      break;
    }
    case 427:
      o.add(" fib-ready %u", unsigned(u.pfe_fib_ready.fib_ready));
      break;
    case 428:
      o.add(" cis_flags 0x%x", unsigned(u.if_core_isolation_state.cis_flags));
      break;
    default:
      break;
    }
  });
}

// ---- type 6 ----

void body_ifl(Out &o, const ifl_msg *m) {
  o.add("%.*s.%u flags=0x%x idx=%u, gen=%d lr=%d, pifd=%u, uidx=%u, privf=0x%x snmpid=%u, "
        "iflsetidx=%d",
        slen(m->name, m->name_len), sptr(m->name), m->subunit, m->flags, m->idx.value, int(m->gen),
        int(m->lr), unsigned(m->pifd), m->uidx.value, m->privf, m->snmpid.value, int(m->iflsetidx));
  each_info(m->header, [&](const rts_msg_info &e) {
    const auto &u = e.member;
    switch (e.info_type) {
    case 189:
      o.add(" copy_tos=0x%x ", u.if_tos.value);
      break;
    case 245:
      rtslib_format_dfw_info(o.cur, o.rem, &u.dfw_apply_info);
      break;
    case 298:
      rtslib_format_ae_intf_info(o.cur, o.rem, u.if_ae_intf_options);
      break;
    case 299:
      o.add(" oam_flags=0x%x ", u.gre_ka_oam_info.oam_flags);
      break;
    case 389: { // the interface's segment: no source B-MAC in this record
      const if_ifl_esi_info &s = u.if_ifl_esi_info;
      Esi esi(s.esi);
      if (esi.set)
        o.add(" esi %s mode:%s df-type: %u pref:%d %s", esi.text, mode_text(s.mode),
              unsigned(s.df_type), int(s.df_pref), preempt_text(s.no_preempt));
      break;
    }
    case 390: {
      // A zero df_role prints as the designated forwarder and any other value as the backup.
      const if_ifl_esi_df_info &s = u.if_ifl_esi_df_info;
      Esi esi(s.esi);
      if (esi.set)
        o.add(" esi %s esi-df-role=%s esi-sh-label=%u ", esi.text,
              s.df_role ? "backup-forwarder" : "designated-forwarder", s.sh_label);
      break;
    }
    // Reads the same member as type 189; only the label tells the two apart.
    case 420:
      o.add(" copy_tos_transit=0x%x ", u.if_tos.value);
      break;
    case 425: {
      const if_ifl_esi_evi_info &s = u.if_ifl_esi_evi_info;
      Esi esi(s.esi);
      if (esi.set)
        o.add(" esi=%s peer evi=%.*s and minimum isid = %d ", esi.text,
              slen(s.peer_evi, sizeof s.peer_evi), sptr(s.peer_evi), int(s.min_isid));
      break;
    }
    case 430: {
      // Same record as type 389, but only the segment and its mode are printed.
      const if_ifl_esi_info &s = u.if_ifl_esi_info;
      Esi esi(s.esi);
      if (esi.set) o.add(" virtual esi %s mode:%s", esi.text, mode_text(s.mode));
      break;
    }
    default:
      break;
    }
  });
}

// ---- type 7 ----

void *blob_alloc(uint32_t size, void *) {
  return quarn::rtsfmt::gencfg_alloc(size);
}
// Counterpart of blob_alloc: what the decoder obtained through gencfg_alloc has to go back through
// gencfg_free. The context argument is unused in both.
void blob_free(void *p, void *) {
  quarn::rtsfmt::gencfg_free(p);
}

void filter_lists(Out &o, const iffilter &f) {
  // Zeroed so that, with no blob, the array pointers are null and the counts 0; the output then
  // reads "implicit-in [] implicit-out []".
  dfw_iff_apply_info_blob b{};
  bool blob = f.iffi_apply_info_blob && f.iffi_apply_info_blob_len;
  if (blob) {
    int32_t r = tlv_decode_dfw_iff_apply_info_blob_0(
        &b, nullptr, f.iffi_apply_info_blob, f.iffi_apply_info_blob_len, blob_alloc, nullptr);
    // A decoding error is reported in the text but does not end the function: the counters and
    // lists still follow, and so does the release at the end.
    if (r < 0) o.add("Error %d decoding iffi_apply_info_blob.\n", int(r));
  }
  o.add(" iffi_in %u iffi_out %u iffi_iq %u implicit-in [", f.iffi_in, f.iffi_out, f.iffi_iq);
  auto words = [&](const uint32_t *v, uint32_t n) {
    // The null test covers an absent array whatever its count says, and ok() is asked before each
    // item so a long list stops once the cursor can take no more.
    for (uint32_t i = 0; v && i < n && o.ok(); i++)
      o.add("%u ", v[i]);
  };
  auto bytes = [&](const uint8_t *v, uint32_t n) {
    for (uint32_t i = 0; v && i < n && o.ok(); i++)
      o.add("%u ", unsigned(v[i]));
  };
  words(b.implicit_in, b.implicit_in_count);
  // The precedence list appears only when present, and its label closes the bracket before it.
  // Words 3 and 4 with precedence 1 give "implicit-in [3 4  ] implicit-prec-in [1 ] implicit-out
  // [".
  if (b.implicit_prec_in) {
    o.add(" ] implicit-prec-in [");
    bytes(b.implicit_prec_in, b.implicit_prec_in_len);
  }
  o.add("] implicit-out [");
  words(b.implicit_out, b.implicit_out_count);
  if (b.implicit_prec_out) {
    o.add(" ] implicit-prec-out [");
    bytes(b.implicit_prec_out, b.implicit_prec_out_len);
  }
  o.add("]");
  // Runs only if a decode was attempted, and must stay after the last use of b's arrays.
  if (blob) tlv_release_dfw_iff_apply_info_blob_0(&b, nullptr, blob_free, nullptr);
}

void body_iff(Out &o, const iff_msg *m) {
  o.add("%s mtu=%d ", rtslib_format_af(m->af), int(m->mtu));
  uint32_t nbr = 0, vc = 0, addr = 0;
  // True when either value was found, so one of the two may print as 0 simply because it was
  // absent.
  if (rtslib_get_nbr_vc(&m->header, &nbr, &vc)) o.add("nbr-id=0x%x vc-id=%d ", nbr, int(vc));
  if (rtslib_get_nbr_addr(&m->header, &addr)) o.add("nbr-addr=0x%x ", addr);
  o.add("flags=0x%" PRIx64 " iflidx=%u subunit=%u, gen=%d tbl=%d", m->flags, m->iflidx.value,
        m->subunit, int(m->gen), int(m->tbl));
  if (m->filter_present) filter_lists(o, m->filter);
  const rts_hdr &h = m->header;
  if (const rts_msg_info *e = first_info(h, 190))
    o.add("iff nh idx = %d ", int(e->member.ifftlv_nh_info.nh_idx.value));
  const rts_msg_info *seg = nullptr;
  each_info(h, [&](const rts_msg_info &e) {
    // first_info would not do here: an element of this type with an all-zero segment has to be
    // passed over in favour of a later one that is set.
    if (!seg && e.info_type == 386 && Esi(e.member.ifftlv_viff_esi_info.esi).set) seg = &e;
  });
  if (seg) {
    const ifftlv_viff_esi_info &s = seg->member.ifftlv_viff_esi_info;
    // The temporary Esi lives until the end of this full statement, so its text is valid during
    // the call; keeping the pointer beyond it would dangle.
    o.add("esi=%s mode=%s df-role=%s sh-label=%u ", Esi(s.esi).text, mode_text(s.mode),
          s.df_role ? "backup-forwarder" : "designated-forwarder", s.sh_label);
  }
  if (const rts_msg_info *e = first_info(h, 426)) {
    const ifftlv_viff_mcnh_info &mc = e->member.ifftlv_viff_mcnh_info;
    for (uint32_t i = 0; mc.tag5_list && i < mc.tag5_count && o.ok(); i++)
      o.add("ifl_idx=%u mcnh_type=%u im nh_idx=%u sh nh_idx=%u ", m->iflidx.value,
            unsigned(mc.mcnh_type), mc.tag5_list[i].im_nh_idx, mc.tag5_list[i].sh_nh_idx);
  }
  // The mask keeps the low 16 bits, so a value of -1 prints as 65535 and not as 4294967295.
  if (const rts_msg_info *e = first_info(h, 208))
    o.add("mg-id %u ", unsigned(e->member.s16 & 0xffffu));
}

// ---- type 8 ----

void body_ifa(Out &o, const ifa_msg *m) {
  char local[RTSLIB_FMT_TEXT_LEN], dest[RTSLIB_FMT_TEXT_LEN];
  rtslib_format_prefix_n(dest, sizeof dest, m->dest.addr, m->dest.addr_len, m->dest.plen, m->af, 0);
  rtslib_format_prefix_n(local, sizeof local, m->local.addr, m->local.addr_len, m->local.plen,
                         m->af, 0);
  o.add("%s local=%s dest=%s idx=%u, gen=%d, flag=0x%x", rtslib_format_af(m->af), local, dest,
        m->idx.value, int(m->gen), unsigned(m->flag));
  each_info(m->header, [&](const rts_msg_info &e) {
    const auto &u = e.member;
    // Octets are printed without zero padding, so 00 and 0a come out as "0" and "a", unlike the
    // two-digit form used for type 5.
    auto mac = [&](const char *tlv, uint8_t status, const uint8_t *a) {
      o.add(" %s TLV, status: %d, MAC: %x:%x:%x:%x:%x:%x", tlv, int(status), a[0], a[1], a[2], a[3],
            a[4], a[5]);
    };
    switch (e.info_type) {
    case 401:
      mac("SUBNET_PROXY", u.if_subnet_proxy_msg.status, u.if_subnet_proxy_msg.mac);
      break;
    case 402:
      mac("SUBNET_PREF_SRC_MAC", u.if_subnet_pref_src_mac_msg.status,
          u.if_subnet_pref_src_mac_msg.mac);
      break;
    case 403: {
      // Only families 2 and 28 have an address form here; for others the whole element is left
      // out.
      if (m->af != 2 && m->af != 28) break;
      const if_subnet_pref_src_ip_msg &s = u.if_subnet_pref_src_ip_msg;
      uint8_t v4[4];
      // The prefix formatter takes bytes, so the address is copied out as stored, with no byte
      // swapping.
      memcpy(v4, &s.ip, sizeof v4);
      char ip[RTSLIB_FMT_TEXT_LEN];
      // The element brings no prefix length to this call; the one of the message's local address
      // is used for both families.
      if (m->af == 2)
        rtslib_format_prefix_n(ip, sizeof ip, v4, sizeof v4, m->local.plen, 2, 0);
      else
        rtslib_format_prefix_n(ip, sizeof ip, s.ip6, sizeof s.ip6, m->local.plen, 28, 0);
      const uint8_t *a = s.mac;
      o.add(" SUBNET_PREF_SRC_IP TLV, status: %d, IP: %s, MAC: %x:%x:%x:%x:%x:%x", int(s.status),
            ip, a[0], a[1], a[2], a[3], a[4], a[5]);
      break;
    }
    default:
      break;
    }
  });
}

// The generic element 0x07000001's sub-items, or null.
const opaquetlv_block *nbr_block(const rts_hdr *h) {
  // The exported lookups pass their header pointer straight through, so null is handled here and
  // looks the same as a missing element.
  if (!h) return nullptr;
  const rts_msg_info *e = first_info(*h, 0x07000001u);
  return e ? &e->member.opaquetlv_block : nullptr;
}

} // namespace

namespace quarn::rtsfmt {

// The type must match the structure msg really points to, since the casts are unchecked. An
// unlisted type leaves the buffer, cursor and count untouched.
void ifbody_render(uint8_t type, const void *msg, char **cursor, int32_t *remaining) {
  Out o{cursor, remaining};
  switch (type) {
  case 5:
    body_ifdev(o, static_cast<const ifdev_msg *>(msg));
    break;
  case 6:
    body_ifl(o, static_cast<const ifl_msg *>(msg));
    break;
  case 7:
    body_iff(o, static_cast<const iff_msg *>(msg));
    break;
  case 8:
    body_ifa(o, static_cast<const ifa_msg *>(msg));
    break;
  default:
    break;
  }
}

} // namespace quarn::rtsfmt

extern "C" {

void rtslib_format_dfw_info(char **cursor, int32_t *remaining, const dfw_apply_info *info) {
  // Null info writes nothing at all, while info with no binds still writes " dfw_info[]".
  if (!info) return;
  Out o{cursor, remaining};
  o.add(" dfw_info[");
  for (uint32_t i = 0; info->binds && i < info->bind_count && o.ok(); i++) {
    const dfw_bind &b = info->binds[i];
    // The top bit of bind is the direction and the low seven bits are the type. For example 0x82
    // with tag2_value 7 and prec 1 prints "Output policer:7 - prec 1".
    o.add("%s%s %s:%u - prec %u", i ? ", " : "", b.bind & 0x80 ? "Output" : "Input",
          bind_type_text(b.bind & 0x7f), b.tag2_value, unsigned(b.prec));
  }
  o.add("]");
}

void rtslib_format_ae_intf_info(char **cursor, int32_t *remaining, const if_ae_intf_options *ae) {
  if (!ae) return;
  Out o{cursor, remaining};
  o.add(" AE_intf_info[");
  constexpr uint32_t kHeld = sizeof ae->members / sizeof *ae->members;
  // The count comes from the message, while members is a fixed array, so it is capped at the
  // array's size before the loop.
  uint32_t n = ae->count < kHeld ? ae->count : kHeld;
  for (uint32_t i = 0; i < n && o.ok(); i++) {
    const if_ae_intf_info &l = ae->members[i];
    // Links with a zero name length are left out, and the length is kept for the precision of the
    // format.
    if (int len = slen(l.name, l.name_len))
      o.add(" link %.*s.%u weight %u", len, sptr(l.name), l.unit, unsigned(l.weight));
  }
  o.add(" ]");
}

// Returns nonzero if at least one of the two sub-items exists. Either output pointer may be null;
// those given are always written, with 0 for a value not found.
int rtslib_get_nbr_vc(const rts_hdr *hdr, uint32_t *nbr_id, uint32_t *vc_id) {
  uint32_t v[2] = {0, 0};
  bool got[2] = {false, false};
  if (const opaquetlv_block *b = nbr_block(hdr))
    for (uint32_t i = 0; b->blocks && i < b->block_count; i++) {
      const rts_opaque_info &s = b->blocks[i];
      // The subtraction is unsigned: tags 1 and 2 become slots 0 and 1, while tag 0 wraps to a
      // huge number and fails the `k > 1` test along with the rest.
      unsigned k = s.tag1_value - 1u; // sub-items 1 and 2
      if (k > 1 || got[k]) continue;
      // Marked before the data is looked at, so a sub-item without data counts as found with value
      // 0, and later duplicates are ignored.
      got[k] = true;
      // At most four bytes are copied in stored order; shorter data fills the leading bytes and
      // leaves the others zero.
      if (s.data) memcpy(&v[k], s.data, s.data_len < 4 ? s.data_len : 4);
    }
  if (nbr_id) *nbr_id = v[0];
  if (vc_id) *vc_id = v[1];
  return got[0] || got[1];
}

int rtslib_get_nbr_addr(const rts_hdr *hdr, uint32_t *addr) {
  if (const opaquetlv_block *b = nbr_block(hdr))
    for (uint32_t i = 0; b->blocks && i < b->block_count; i++) {
      const rts_opaque_info &s = b->blocks[i];
      // Stricter than the lookup above: data of any length but four is passed over and the search
      // goes on.
      if (s.tag1_value == 11 && s.data_len == 4 && s.data) {
        // A null addr just asks whether the address is present. When nothing matches, *addr is
        // left as the caller had it.
        if (addr) memcpy(addr, s.data, 4);
        return 1;
      }
    }
  return 0;
}

} // extern "C"
