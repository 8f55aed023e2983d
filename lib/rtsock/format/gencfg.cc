// The body of generic-configuration messages (type 72): the first line and
// the payload renderer chosen by the major type.
#include "fmt_internal.h"
#include "gencfg_decode.h"

#include <quarn/rts_format_gencfg.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace quarn::rtsfmt {
namespace {

// The allocator pair used by gencfg_alloc and gencfg_free; null means malloc and free. The two are
// set together and are not locked, so they must not change while a block is still allocated, or it
// would go to the wrong free function.
idl_alloc_fn g_alloc = nullptr;
idl_free_fn g_free = nullptr;

// Appends through the formatter's primitive; once a text does not fit the
// cursor is NULL and every later append is dropped.
using Out = Cursor;

using Render = void (*)(Out &, const gencfg_msg *);

// A text stored at off in a fixed record: at most max bytes, never past its end.
Str text_at(const View &v, uint32_t off, uint32_t max = UINT32_MAX) {
  Str t = v.name(off);
  // Needed for fixed fields that may lack a terminator. The two 65-byte names of the L2TP session
  // lie back to back (306 + 65 = 371), so a full first name would otherwise run on into the
  // second.
  if (uint32_t(t.n) > max) t.n = int(max);
  return t;
}
// A big-endian number of up to 4 bytes held in a byte string; 0 when shorter.
uint32_t be_value(const uint8_t *p, uint32_t n, uint32_t width) {
  // width is at most 4, the size of the result. A longer string gives just its first width bytes:
  // with width 2, 01 bb is 1 * 256 + 187 = 443.
  if (!p || n < width) return 0;
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; i++)
    v = v << 8 | p[i];
  return v;
}

// ---- 2: USP objects ----

void render_usp(Out &o, const gencfg_msg *m) {
  // Minor types above 147 have no name or blob text to look up, so the kernel id is printed in
  // their place.
  if (m->minor_type > 147) {
    o.add(" kernel id=%d", int(m->kid));
    return;
  }
  const char *name = rtslib_gencfg_format_usptype(m->minor_type);
  // Starts out empty, so a type for which the blob function writes nothing adds just its name.
  char text[RTSLIB_GENCFG_USP_TEXT_LEN] = "";
  rtslib_gencfg_format_usptype_blobinfo(m->minor_type, m, text);
  o.add(" Type %s %s", name ? name : "(null)", text);
}

// ---- 6: IPsec SA: tunnel id and SPI in blob_extra, host order ----

void render_ipsec(Out &o, const gencfg_msg *m) {
  View x = gencfg_blob_extra(m);
  // The two numbers are taken together or not at all: any length other than 8 prints both as 0,
  // not one real value and one zero.
  bool both = x.n == 8;
  o.add(" Type %s tunnel id %x spi %x", rtslib_gencfg_format_ipsectype(m->minor_type),
        both ? x.u32(0) : 0, both ? x.u32(4) : 0);
}

// ---- fixed binary payloads ----

// L2TP CoS session, host order. The two CoS names are 65-byte fields.
void render_l2tp_cos(Out &o, const gencfg_msg *m) {
  View b = gencfg_blob(m);
  o.add(
      ", Ses %u/%u tnl grp %u, ifl %.*s.%u %u devindex %u, cos %.*s %u %u %u %.*s encap %d cell %d",
      b.u16(0), b.u16(2), b.u16(46), STR_ARGS(text_at(b, 436)), b.u32(28), b.u32(24), b.u16(44),
      STR_ARGS(text_at(b, 306, 65)), b.u32(32), b.u32(36), b.u32(40), STR_ARGS(text_at(b, 371, 65)),
      int(int8_t(b.u8(49))), int(b.u8(48)));
}

// L2TP policer, big-endian.
void render_l2tp_policer(Out &o, const gencfg_msg *m) {
  View b = gencfg_blob(m);
  o.add(", Ses %u/%u, ifl %u , filter %.*s, rate %" PRIu64
        ", exclude rate %u, burst-size %u, encap %d, cell %u",
        be16(b, 0), be16(b, 2), be32(b, 40), STR_ARGS(text_at(b, 56)), be64(b, 32), be32(b, 44),
        be32(b, 48), int(int8_t(b.u8(54))), unsigned(int(int8_t(b.u8(55)))));
}

void render_l2token(Out &o, const gencfg_msg *m) {
  View b = gencfg_blob(m);
  o.add(" token: 0x%x, type: %s, iflidx: %u, rtt: %d", b.u32(0),
        rtslib_gencfg_format_l2token_type(b.u16(4)), b.u32(8), int(b.u16(12)));
}

// ISSU states; a delete (operation 3) names only the object.
void render_issu(Out &o, const gencfg_msg *m) {
  View b = gencfg_blob(m);
  bool del = m->hdr.rtsh_op == 3;
  if (m->minor_type == 0) {
    o.add(" ISSU Daemon state ");
    // The word at offset 8 tells whether an error text follows at 12. When it is zero the literal
    // "(null)" is printed, with its length of 6 given by hand.
    if (!del)
      o.add(" <%s> wait %d errstr %.*s", rtslib_format_daemon_issu_state(b.u32(0)), int(b.u32(4)),
            STR_ARGS((b.u32(8) ? text_at(b, 12) : Str{6, "(null)"})));
  } else if (m->minor_type == 1) {
    o.add(" ISSU Hulld state ");
    if (!del) o.add(" Hulld State <%s>", rtslib_format_hulld_issu_state(b.u32(0)));
  }
}

// ---- 40: multicast filters: key from blob_extra, data from blob ----

void ifl_list(Out &o, const uint32_t *ifl, uint32_t n) {
  // A null list prints nothing even when its count is not zero. Each index is followed by a comma
  // and a blank, the last one too.
  for (uint32_t i = 0; ifl && i < n; i++)
    o.add("%d, ", int(ifl[i]));
}

// This and the printers below take the key first and then the data. They run inside the decode
// callbacks of mcf_pair or mcf_key, after the results were checked, and must not keep the
// references.
void mcf_idx(Out &o, const mcf_idx_filter_key &k, const mcf_idx_filter_data &d) {
  o.add("chipid=%d coremcindex=%d internalmcindex=%d ", int(k.chipid), int(k.coremcindex),
        int(d.internalmcindex));
}
void mcf_src_mod(Out &o, const mcf_src_mod_filter_key &k, const mcf_src_mod_filter_data &d) {
  o.add("chipid=%d srcmod=%d, iflidx=", int(k.chipid), int(k.srcmod));
  ifl_list(o, d.iflidx, d.ifl_count);
}
void mcf_rep_key(Out &o, const mcf_rep_key_filter_key &k, const mcf_rep_key_filter_data &d) {
  o.add("rep_key=%d, iflidx=", int(k.rep_key));
  ifl_list(o, d.iflidx, d.ifl_count);
}
void mcf_edge_src_mod(Out &o, const mcf_edge_src_mod_filter_key &k,
                      const mcf_edge_src_mod_filter_data &d) {
  o.add("chipid=%d srcmod=%d chosenineid=%d ", int(k.chipid), int(k.srcmod), int(d.chosenineid));
}
void mcf_edge_ine(Out &o, const mcf_edge_ine_ifls_filter_key &k,
                  const mcf_edge_ine_ifls_filter_data &d) {
  o.add("chipid=%d ine_id=%d iflcnt=%d, iflidx=", int(k.chipid), int(k.ine_id), int(d.ifl_count));
  ifl_list(o, d.iflidx, d.ifl_count);
}
void mcf_edge_ck(Out &o, const mcf_edge_ck_ifls_filter_key &k,
                 const mcf_edge_ck_ifls_filter_data &d) {
  o.add("chipid=%d ck=%d, ifl_cnt=%d, iflidx=", int(k.chipid), int(k.ck), int(d.ifl_count));
  ifl_list(o, d.iflidx, d.ifl_count);
}
void mcf_lag(Out &o, const mcf_lag_filter_key &k) {
  o.add("pfeid=%d trunkid=%d ", int(k.pfeid), int(k.trunkid));
}

// The key, and the data when the filter has one; both must decode.
template <auto KDec, auto KRel, auto DDec, auto DRel, auto Print>
void mcf_pair(Out &o, const gencfg_msg *m) {
  // The data is decoded inside the key's callback, so the key is still at hand when Print needs
  // both. If either result is 0 or less nothing is added here.
  gencfg_decode(gencfg_blob_extra(m), KDec, KRel, [&](const auto &k, int32_t kr) {
    if (kr <= 0) return;
    gencfg_decode(gencfg_blob(m), DDec, DRel, [&](const auto &d, int32_t dr) {
      if (dr > 0) Print(o, k, d);
    });
  });
}
// For a filter that is fully described by its key; the blob is not decoded.
template <auto KDec, auto KRel, auto Print> void mcf_key(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob_extra(m), KDec, KRel, [&](const auto &k, int32_t kr) {
    if (kr > 0) Print(o, k);
  });
}

// Builds the names of the four decode and release functions from one filter name. The print
// function has to take the matching key and data types; a wrong pairing does not compile.
#define QUARN_MCF_PAIR(name, print)                                                                \
  mcf_pair<tlv_decode_mcf_##name##_key_0, tlv_release_mcf_##name##_key_0,                          \
           tlv_decode_mcf_##name##_data_0, tlv_release_mcf_##name##_data_0, print>

// A null title marks a minor type without output, and render is not called for it. The table
// depends on its order, so a new row has to go at the index of its minor type.
struct McfRow {
  const char *title;
  Render render;
};
// Indexed by the minor type; 0 and those above 7 add nothing.
const McfRow kMcf[] = {
    {nullptr, nullptr},
    {" mc_idx filter ", QUARN_MCF_PAIR(idx_filter, mcf_idx)},
    {" srcmod filter ", QUARN_MCF_PAIR(src_mod_filter, mcf_src_mod)},
    {" rep-key filter ", QUARN_MCF_PAIR(rep_key_filter, mcf_rep_key)},
    {" edge srcmod filter ", QUARN_MCF_PAIR(edge_src_mod_filter, mcf_edge_src_mod)},
    {" edge ine-to-ifls filter ", QUARN_MCF_PAIR(edge_ine_ifls_filter, mcf_edge_ine)},
    {" edge ck-to-ifls filter ", QUARN_MCF_PAIR(edge_ck_ifls_filter, mcf_edge_ck)},
    {" lag filter ",
     mcf_key<tlv_decode_mcf_lag_filter_key_0, tlv_release_mcf_lag_filter_key_0, mcf_lag>},
};
#undef QUARN_MCF_PAIR

void render_mcf(Out &o, const gencfg_msg *m) {
  // The range test has to come first, as the second test already reads the table.
  if (m->minor_type >= std::size(kMcf) || !kMcf[m->minor_type].title) return;
  // the title goes before decoding
  o.add("%s", kMcf[m->minor_type].title);
  // When the key or the data does not decode, the title just written remains as the only text.
  kMcf[m->minor_type].render(o, m);
}

// ---- 43-46: packet descriptions ----

void render_pdesc_definition(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob(m), tlv_decode_pdesc_definition_msg_0,
                tlv_release_pdesc_definition_msg_0, [&](const pdesc_definition_msg &d, int32_t r) {
                  if (r > 0)
                    o.add("pdesc id = %d pdesc name = %.*spdesc data= %.*s\n", int(d.pdesc_id),
                          STR_ARGS(field_text(d.name, d.name_len)),
                          STR_ARGS(field_text(d.data, d.data_len)));
                });
}

void render_pdesc_fpb(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob(m), tlv_decode_pdesc_fpb_msg_0, tlv_release_pdesc_fpb_msg_0,
                [&](const pdesc_fpb_msg &d, int32_t r) {
                  if (r <= 0) return;
                  o.add("pdesc-instance id = %d pdesc-id = %dpdesc-num-args = %d\n ",
                        int(d.instance_id), int(d.pdesc_id), int(d.num_args));
                  // The count was already printed as stored; a missing argument list gives no
                  // lines, whatever that count says.
                  for (uint32_t i = 0; d.args && i < d.num_args; i++)
                    o.add("arg-name %.*s, arg-val %d\n",
                          STR_ARGS(field_text(d.args[i].arg_name, d.args[i].arg_name_len)),
                          int(d.args[i].arg_val));
                });
}

void render_pdesc_item(Out &o, const gencfg_msg *m) {
  // Minor type 0 describes an item action and 2 a flow item, each with its own record. Other
  // values add nothing.
  if (m->minor_type == 0) {
    gencfg_decode(gencfg_blob(m), tlv_decode_pdesc_fpb_api_item_action_msg_0,
                  tlv_release_pdesc_fpb_api_item_action_msg_0,
                  [&](const pdesc_fpb_api_item_action_msg &d, int32_t r) {
                    if (r > 0)
                      o.add("pdesc-instance id = %d fpb table/tree name = %.*s fpb item index = "
                            "%.*sfpb item action tag = %.*s\n",
                            int(d.instance_id),
                            STR_ARGS(field_text(d.table_name, d.table_name_len)),
                            STR_ARGS(field_text(d.item_index, d.item_index_len)),
                            STR_ARGS(field_text(d.action_tag, d.action_tag_len)));
                  });
  } else if (m->minor_type == 2) {
    gencfg_decode(
        gencfg_blob(m), tlv_decode_pdesc_fpb_api_item_flow_msg_0,
        tlv_release_pdesc_fpb_api_item_flow_msg_0,
        [&](const pdesc_fpb_api_item_flow_msg &d, int32_t r) {
          if (r <= 0) return;
          o.add("minor type = %spdesc-instance id = %d fpb flow table name = %.*s \n",
                rtslib_format_pdesc_fpb_type(m->minor_type), int(d.instance_id),
                STR_ARGS(field_text(d.table_name, d.table_name_len)));
          // The line below reads fields 0 to 6, so it needs at least seven. With fewer it is left
          // out, but the action line after it is still printed.
          if (d.match_fields && d.num_match_fields >= 7) {
            const pdesc_fpb_flow_field *f = d.match_fields;
            // Reads field i as a big-endian number of w bytes. A value shorter than w counts as 0,
            // so one short field does not suppress the line.
            auto v = [&](int i, uint32_t w) { return be_value(f[i].value, f[i].value_len, w); };
            o.add("flow match fields item-index %d src-addr %x dst-addr %x src-port %u dst-port "
                  "%u protocol %u  tos %u\n",
                  int(v(0, 4)), v(1, 4), v(2, 4), v(3, 2), v(4, 2), v(5, 1), v(6, 1));
          }
          o.add("pdesc flow item action %.*s\n", STR_ARGS(field_text(d.action, d.action_len)));
        });
  }
}

void render_pdesc_bind(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob(m), tlv_decode_pdesc_fpb_bind_msg_0, tlv_release_pdesc_fpb_bind_msg_0,
                [&](const pdesc_fpb_bind_msg &d, int32_t r) {
                  if (r > 0)
                    o.add("pdesc-instance id = %d pdesc-bind-type = %d pdesc-bind-index = %d "
                          "pdesc-bind-direction = %d\n",
                          int(d.instance_id), int(d.bind_type), int(d.bind_index),
                          int(d.bind_direction));
                });
}

// ---- 54: SDB: the interface name in blob_extra ----

void render_sdb(Out &o, const gencfg_msg *m) {
  o.add(" interface name %.*s", STR_ARGS(gencfg_blob_extra(m).name(0)));
}

// ---- 56: mobile edge ----

void render_medge(Out &o, const gencfg_msg *m) {
  View b = gencfg_blob(m);
  switch (m->minor_type) {
  case 0:
    gencfg_decode(b, tlv_decode_medge_tariff_prof_0, tlv_release_medge_tariff_prof_0,
                  [&](const medge_tariff_prof &t, int32_t r) {
                    // Without any tariff times the profile is skipped as a whole, heading
                    // included, which also lets the loop below index the array without a further
                    // test.
                    if (r <= 0 || !t.tariff_time || !t.num_tariff_entries) return;
                    o.add("Tariff Prof: id=%d, gw_id=%d, num_tariff_entries=%d", int(t.id),
                          int(t.gw_id), int(t.num_tariff_entries));
                    for (uint32_t i = 0; i < t.num_tariff_entries; i++)
                      o.add("\n  %60s:%d=%d", "tariff_time", int(i), int(t.tariff_time[i]));
                  });
    break;
  case 2:
    gencfg_decode(b, tlv_decode_medge_quota_prof_0, tlv_release_medge_quota_prof_0,
                  [&](const medge_quota_prof &q, int32_t r) {
                    if (r > 0)
                      o.add(" Quota Prof: id=%d, tariff_prof_id=%d, gw_id: %d, time=%d, vol=%d",
                            int(q.id), int(q.tariff_prof_id), int(q.gw_id), int(q.time),
                            int(q.vol[0]));
                  });
    break;
  case 6:
    gencfg_decode(b, tlv_decode_medge_pfe_gw_mapping_0, tlv_release_medge_pfe_gw_mapping_0,
                  [&](const medge_pfe_gw_mapping &g, int32_t r) {
                    if (r > 0) o.add(" PFE<->GW Mapping: id=%d,gw_id=%d", int(g.id), int(g.gw_id));
                  });
    break;
  case 7:
    gencfg_decode(b, tlv_decode_medge_apn_mif_gw_mapping_0, tlv_release_medge_apn_mif_gw_mapping_0,
                  [&](const medge_apn_mif_gw_mapping &g, int32_t r) {
                    if (r > 0)
                      o.add(" APN MIF<->GW Mapping: apn_id=%d, mif_ifl_idx = %d, "
                            "gw_mif_subunit=%d",
                            int(g.apn_id), int(g.mif_ifl_idx), int(g.gw_mif_subunit));
                  });
    break;
  case 9:
    gencfg_decode(b, tlv_decode_medge_tdf_domain_info_0, tlv_release_medge_tdf_domain_info_0,
                  [&](const medge_tdf_domain_info &t, int32_t r) {
                    if (r <= 0) return;
                    o.add(" TDF Domain info: v4_rtt=%d v6_rtt=%d mif_ifl_idx=%d access_ifl_cnt=%d "
                          "subs_type = %uaccess_vrf=%d",
                          int(t.v4_rtt), int(t.v6_rtt), int(t.mif_ifl_idx), int(t.access_ifl_cnt),
                          unsigned(t.subs_type), int(t.access_vrf));
                    uint32_t n = t.access_ifl_cnt;
                    // The count comes from the message, but the array in the record has a fixed
                    // size. The heading shows the count as received, while the list stops at the
                    // end of the array.
                    if (n > std::size(t.access_ifl_index)) n = std::size(t.access_ifl_index);
                    for (uint32_t i = 0; i < n; i++)
                      o.add("access_ifl_index[%d]=%d ", int(i), int(t.access_ifl_index[i]));
                  });
    break;
  default:
    // Minor types without a case of their own, such as 1 or 3, produce this text instead of an
    // empty payload.
    o.add("GENCFG_MEDGE: wrong minor type: %d", int(m->minor_type));
    break;
  }
}

// ---- 69: PPM rules: key words in blob_extra, host order ----

void render_ppm(Out &o, const gencfg_msg *m) {
  View x = gencfg_blob_extra(m);
  // The next-hop index is big-endian and comes from the blob, unlike the key words, which are in
  // host order and come from blob_extra.
  uint32_t nh = be32(gencfg_blob(m), 4);
  // The key of type 0 is one word and that of type 1 is three, at 0, 4 and 8. For other types the
  // key is not shown, since its layout depends on the type.
  if (m->minor_type == 0)
    o.add(" PPM minor type = %s, Key(discriminator) %u, NH-Index %u", rtslib_format_ppm_type(0),
          x.u32(0), nh);
  else if (m->minor_type == 1)
    o.add(" PPM minor type = %s, Key(IFL:Group:IP-Ver) %u::%u::%u, NH-Index %u",
          rtslib_format_ppm_type(1), x.u32(0), x.u32(4), x.u32(8), nh);
  else
    o.add("\nPPM minor type %d [UNKNOWN ?!]", int(m->minor_type));
}

void render_lldpd(Out &o, const gencfg_msg *m) {
  o.add("format_lldpd_gencfg_output minor %d ", int(m->minor_type));
}

// ---- 73: VBF: object index and generation number in blob_extra ----

void render_vbf(Out &o, const gencfg_msg *m) {
  // Indexed by the minor type. Type 0 and those above 5 get no label, but the numbers after it are
  // printed all the same.
  static const char *const kObjects[] = {nullptr,     " flow ", " container ",
                                         " service ", " var ",  " ifd "};
  if (m->minor_type < std::size(kObjects) && kObjects[m->minor_type])
    o.add("%s", kObjects[m->minor_type]);
  View x = gencfg_blob_extra(m);
  o.add(" bbe_index %u gen_num %u seq_num %u flags 0x%x", x.u32(0), x.u32(4), m->seq_num, m->flags);
}

// ---- 74: OIU: the producer record in blob_extra, big-endian ----

void render_oiu(Out &o, const gencfg_msg *m) {
  // Index 3 is a gap without a label, so a null entry has to be tested for as well as the range.
  static const char *const kApps[] = {" app: cos", " app: dfw", " app: interfaces", nullptr,
                                      " app: adv-svc"};
  if (m->minor_type < std::size(kApps) && kApps[m->minor_type]) o.add("%s", kApps[m->minor_type]);
  View x = gencfg_blob_extra(m);
  // The type name comes from the word at offset 4 of the producer record, not from the minor type.
  // The name starts at 8 and is cut at 199 bytes.
  o.add(" producer instance %d type %s name %.*s ", int(be32(x, 0)),
        rtslib_gencfg_format_oiu_type(be32(x, 4)), STR_ARGS(text_at(x, 8, 199)));
}

// ---- 80, 83: satellite and EVPN ----

void render_satellite(Out &o, const gencfg_msg *m) {
  gencfg_decode(
      gencfg_blob(m), tlv_decode_satellite_global_info_0, tlv_release_satellite_global_info_0,
      [&](const satellite_global_info &g, int32_t r) {
        if (r <= 0) return;
        // Points into the decoded record and is valid just inside this callback.
        const uint8_t *a = g.system_mac;
        o.add("\nRedundancy Group Name:    %.*s\nRedundancy Group ID:      %d\nSystem MAC "
              "address:       %02x:%02x:%02x:%02x:%02x:%02x",
              STR_ARGS(field_text(g.rg_name, sizeof g.rg_name)), int(g.rg_id), a[0], a[1], a[2],
              a[3], a[4], a[5]);
      });
}

void render_evpn(Out &o, const gencfg_msg *m) {
  // The line is printed in every case; another minor type or a failed decode leaves these zeros in
  // it.
  int version = 0, lsys = 0, label = 0;
  if (m->minor_type == 1)
    gencfg_decode(gencfg_blob(m), tlv_decode_protod_evpn_etree_leaf_gencfg_0,
                  tlv_release_protod_evpn_etree_leaf_gencfg_0,
                  [&](const protod_evpn_etree_leaf_gencfg &e, int32_t r) {
                    if (r <= 0) return;
                    version = e.version;
                    lsys = e.lsys_id;
                    label = int(e.label);
                  });
  o.add(" version %d lsys_id %d label %d", version, lsys, label);
}

// Families rendered in their own units.
void render_cos(Out &o, const gencfg_msg *m) {
  // Passes on the caller's own cursor and remaining count, so the other unit continues the same
  // line and a cursor that has become null is seen on both sides.
  rtslib_gencfg_format_cos(m, o.cur, o.rem);
}
void render_dfw(Out &o, const gencfg_msg *m) {
  rtslib_gencfg_format_dfw(m, o.cur, o.rem);
}
void render_macsec(Out &o, const gencfg_msg *m) {
  rtslib_gencfg_format_macsec(m, o.cur, o.rem);
}
void render_dhcp(Out &o, const gencfg_msg *m) {
  rtslib_gencfg_format_dhcp(m, o.cur, o.rem);
}
void render_payloads(Out &o, const gencfg_msg *m) {
  // Shared by six major types in the table below, so the whole message is passed on and not just
  // its blob.
  gencfg_payload_render(m, o.cur, o.rem);
}

struct Major {
  uint16_t major;
  Render render;
};
// Searched from the top by the exact major type; one that is not listed gets the first line alone.
// The largest entry is 90, the limit tested in rtslib_format_gencfg_blob, so a higher type needs
// that limit raised too.
constexpr Major kMajors[] = {
    {2, render_usp},        {6, render_ipsec},       {7, render_l2tp_cos},
    {8, render_cos},        {10, render_payloads},   {11, render_l2tp_policer},
    {13, render_l2token},   {15, render_dfw},        {16, render_issu},
    {26, render_payloads},  {40, render_mcf},        {43, render_pdesc_definition},
    {44, render_pdesc_fpb}, {45, render_pdesc_item}, {46, render_pdesc_bind},
    {54, render_sdb},       {56, render_medge},      {57, render_macsec},
    {59, render_dhcp},      {67, render_payloads},   {69, render_ppm},
    {70, render_payloads},  {72, render_lldpd},      {73, render_vbf},
    {74, render_oiu},       {76, render_payloads},   {80, render_satellite},
    {83, render_evpn},      {90, render_payloads},
};

} // namespace

// Takes the pair only when both functions are given. With one missing both fall back to malloc and
// free, so memory is never obtained from one allocator and returned to the other.
void gencfg_set_allocator(idl_alloc_fn alloc, idl_free_fn fr) {
  g_alloc = alloc && fr ? alloc : nullptr;
  g_free = alloc && fr ? fr : nullptr;
}

void *gencfg_alloc(uint32_t size) {
  // malloc(0) may return null, which would look like a failure, so at least one byte is requested.
  // An installed allocator gets the size unchanged.
  return g_alloc ? g_alloc(size, nullptr) : malloc(size ? size : 1);
}

void gencfg_free(void *p) {
  // Chooses by the setting at this moment, not by where p came from.
  if (g_free)
    g_free(p, nullptr);
  else
    free(p);
}

} // namespace quarn::rtsfmt

// Entry point: writes the first line and then lets the renderer of the major type add the payload.
// cursor and remaining belong to the caller and are moved on by every append; the cursor is null
// afterwards if something did not fit. Null arguments do nothing.
extern "C" void rtslib_format_gencfg_blob(const void *msg, char **cursor, int32_t *remaining) {
  using namespace quarn::rtsfmt;
  if (!msg || !cursor || !remaining) return;
  auto *m = static_cast<const gencfg_msg *>(msg);
  Out o{cursor, remaining};
  o.add("major type=\"%s\" minor type=%u seq %d kid=%d",
        rtslib_gencfg_format_majortype(m->major_type), m->minor_type, int(m->hdr.rtsh_seq),
        int(m->kid));
  // Without a blob the output ends after the first line, also for types such as 54 whose text is
  // taken from blob_extra.
  if (!m->blob || !m->blob_len || m->major_type > 90) return;
  for (const Major &r : kMajors)
    if (r.major == m->major_type) {
      r.render(o, m);
      return;
    }
}
