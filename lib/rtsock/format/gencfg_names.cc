// Name tables of generic-configuration messages: major types, USP object
// types with their blob renderers, IPsec, layer-2 token and OIU types.
#include "gencfg_decode.h"

#include <quarn/rts_format_gencfg.h>

#include <array>
#include <cstdarg>
#include <cstdio>

namespace {

// One row of a name table. The index is written out rather than implied by position, so numbers
// can be skipped and the order of rows does not matter.
struct Slot {
  uint32_t index;
  const char *name;
};

// A dense table from (index, name) rows; slots not given stay NULL.
template <size_t N, size_t R> constexpr std::array<const char *, N> dense(const Slot (&rows)[R]) {
  // Value-initialised, so each slot without a row holds a null pointer that the lookups can test
  // for.
  std::array<const char *, N> t{};
  // Both tables are built in constant expressions, so a row whose index is N or more stops the
  // build instead of writing past the array. A repeated index is not caught: the later row
  // replaces the earlier one.
  for (const Slot &s : rows)
    t[s.index] = s.name;
  return t;
}

// Slot 93 names every major type with bit 0x8000; 78, 84, 88 and 92 are empty.
constexpr uint32_t kMajorSdk = 93;
// Row 0 must stay, since its text is also the answer for empty slots and for numbers beyond the
// table.
constexpr Slot kMajorRows[] = {
    {0, "Unknown"},
    {1, "Proxy gencfg "},
    {2, "USP Blob"},
    {3, "ASP L3 Blob"},
    {4, "Generic Blob2"},
    {5, "L2 forwarding blob"},
    {6, "IPsec SA blob"},
    {7, "L2TP CoS info"},
    {8, "COS BLOB"},
    {9, "RPM Blob"},
    {10, "IFLSET Blob"},
    {11, "L2TP Policer info"},
    {12, "Daemon 12 blob"},
    {13, "L2 token"},
    {14, "Daemon 14 blob"},
    {15, "Firewall"},
    {16, "ISSU"},
    {17, "STATS"},
    {18, "Daemon 18 blob"},
    {19, "PUBLIC"},
    {20, "CH Info"},
    {21, "Daemon 21 blob"},
    {22, "Sflow"},
    {23, "SVCS GEN-NUM"},
    {24, "Lawful Intercept"},
    {25, "GRES TP Barrier"},
    {26, "Access Node Ctl Proto"},
    {27, "CFM Blob"},
    {28, "Daemon 28 blob"},
    {29, "RSVD IDX blob"},
    {30, "Daemon 30 blob"},
    {31, "ASP PFE blob"},
    {32, "Resync blob"},
    {33, "Daemon 33 blob"},
    {34, "Daemon 34 blob"},
    {35, "VC blob"},
    {36, "Inline Svcs blob"},
    {37, "Daemon 37 blob"},
    {38, "Kernel blob"},
    {39, "L2TP general blob"},
    {40, "Multicast filter blob"},
    {41, "Daemon 41 blob"},
    {42, "Daemon 42 blob"},
    {43, "PDESC definition blob"},
    {44, "PDESC FPB blob"},
    {45, "PDESC FPB API blob"},
    {46, "PDESC FPB bind blob"},
    {47, "AE Mode blob"},
    {48, "MC Mode blob"},
    {49, "Daemon 49 blob"},
    {50, "Daemon 50 blob"},
    {51, "AE bias blob"},
    {52, "Daemon 52 blob"},
    {53, "Vnode blob"},
    {54, "SDB blob"},
    {55, "BFD Rules blob"},
    {56, "MEDGE Blob"},
    {57, "MACSEC blob"},
    {58, "Storm Control blob"},
    {59, "DHCP blob"},
    {60, "Access Control blob"},
    {61, "Rtg blob"},
    {62, "UUF blob"},
    {63, "FIP blob"},
    {64, "Daemon 64 blob"},
    {65, "DCF OIR blob"},
    {66, "Daemon 66 blob"},
    {67, "Analytics blob"},
    {68, "Daemon 68 blob"},
    {69, "PPM Rules blob"},
    {70, "Telemetry blob"},
    {71, "SGID-SID mapping blob"},
    {72, "LLDPD blob"},
    {73, "VBF blob"},
    {74, "OIU blob"},
    {75, "Daemon 75 blob"},
    {76, "Satellite daemon blob"},
    {77, "Daemon 77 blob"},
    {79, "IFL-based subscriber blob"},
    {80, "Satellite global info"},
    {81, "Tunnel Anchor blob"},
    {82, "Daemon 82 blob"},
    {83, "EVPN protocol blob"},
    {85, "SVCPIC Subscriber blob"},
    {86, "GMP blob"},
    {87, "Blob for UDP Filter"},
    {89, "Blob for URL Filtering"},
    {90, "MAC+IP blob"},
    {91, "Blob for ISIS"},
    {kMajorSdk, "SDK"},
};
// 94 is kMajorSdk + 1, giving slots 0 to 93. A new row above 93 needs a larger size here, and the
// lookup's bound, kMajorSdk, has to be raised with it.
constexpr auto kMajor = dense<94>(kMajorRows);

constexpr uint32_t kUspRows = 148; // rows 127-147 are empty
// Number 54 has no row either, so its slot is null like those from 127 up.
constexpr Slot kUspNames[] = {
    {0, "UNUSED"},
    {1, "TESTOBJ"},
    {2, "ZONE"},
    {3, "NAT_MIP"},
    {4, "NAT_SRC"},
    {5, "NAT_DST"},
    {6, "NAT_TRACE"},
    {7, "IDS"},
    {8, "IDS_TRACE"},
    {9, "VSYS"},
    {10, "POLICY_IKED"},
    {11, "POLICY_FWAUTH"},
    {12, "ALG_MAIN"},
    {13, "ALG_H323"},
    {14, "ALG_MGCP"},
    {15, "ALG_SCCP"},
    {16, "ALG_SIP"},
    {17, "FWAUTH_ENTRY"},
    {18, "FWAUTH"},
    {19, "FLOW_MAIN"},
    {20, "FLOW_AGING"},
    {21, "FLOW_TCP_MSS"},
    {22, "FLOW_TCP_SESSION"},
    {23, "FLOW_TRACE"},
    {24, "FLOW_MODE"},
    {25, "FLOW_FILTER"},
    {26, "IFL_EXT"},
    {27, "IFL_EXT_ALL"},
    {28, "HOST_HTTP"},
    {29, "HOST_RPM"},
    {30, "HA"},
    {31, "PFE_TRACE_BUFFER"},
    {32, "REDIRECT_KQ"},
    {33, "UTM_CFG"},
    {34, "UTM_TRACE"},
    {35, "HA_LOCAL"},
    {36, "IKED_HA_PHASE0"},
    {37, "IKED_HA_PHASE1"},
    {38, "IKED_HA_PHASE2"},
    {39, "RETH"},
    {40, "POLICY_VERSION"},
    {41, "NAT_STATIC"},
    {42, "NAT_SRC_POOL"},
    {43, "NAT_SRC_GLOBAL"},
    {44, "NAT_SRC_RULE"},
    {45, "NAT_DST_POOL"},
    {46, "NAT_DST_RULE"},
    {47, "RESMGR"},
    {48, "RTLOG"},
    {49, "POLICY_STATS"},
    {50, "HA_CSMON_LOCAL"},
    {51, "DYNAMIC_POLICY"},
    {52, "DYNAMIC_POLICY_MSG"},
    {53, "FLOW_BRIDGE"},
    {55, "DVPN_SAS"},
    {56, "TRP_MODE"},
    {57, "EEDEBUG_TRACE"},
    {58, "EEDEBUG_FILTER"},
    {59, "HA_IPMON_IP_ADDR"},
    {60, "GTP_TRACE"},
    {61, "GTP_PROFILE"},
    {62, "IKED_COLDSYNC"},
    {63, "NAXD_STATUS"},
    {64, "HA_IPMON_WEIGHT_LOCAL"},
    {65, "HOST_REVERSE_TELNET"},
    {66, "REALTIME_MEDIA"},
    {67, "NAT_STATIC_RULE"},
    {68, "NAT_SRC_RULE_SET"},
    {69, "NAT_DST_RULE_SET"},
    {70, "NAT_STATIC_RULE_SET"},
    {71, "SCTP_LOG"},
    {72, "SCTP_TRACE"},
    {73, "SCTP_PROFILE"},
    {74, "HA_IPMON_INTF_MAC"},
    {75, "HA_IPMON_IP_ADDR_INFO"},
    {76, "FAB"},
    {77, "AVT"},
    {78, "HA_DATA_PLANE_MODE"},
    {79, "DS_LITE"},
    {80, "DS_LITE_TRACE"},
    {81, "LBSRVD_VS"},
    {82, "LBSRVD_RS"},
    {83, "LBSRVD_HM"},
    {84, "LBSRVD_MAP"},
    {85, "LBSRVD_TRACE"},
    {86, "LBSRVD_RS_STATUS"},
    {87, "LBSRVD_VS_STATUS"},
    {88, "SSL_TERM_PROFILE"},
    {89, "SSL_INIT_PROFILE"},
    {90, "SSL_TRACEOPTIONS"},
    {91, "SSL_CERT"},
    {92, "FLOW_POLICY_VIOLATION"},
    {93, "LSYS_SECURITY_PROFILE"},
    {94, "VPN_PV"},
    {95, "LSYS"},
    {96, "LBSRVD_RSG"},
    {97, "LSYS_SECURITY_PROFILE_RESOURCES"},
    {98, "POLICY_TO_GKEYXD"},
    {99, "IKED_HA_PHASE1_MOD"},
    {100, "MAGSLC"},
    {101, "SESS_DIST_MODE"},
    {102, "SSL_PROXY_PROFILE"},
    {103, "PSEUDO_IF"},
    {104, "HA_RG_GARP_INFO"},
    {105, "HA_ISSU"},
    {106, "GTP_APN_IMSI"},
    {107, "SSL_PROXY_GLOBALOPTIONS"},
    {108, "IKED_TUNNEL_MAP_TBL"},
    {109, "EEDEBUG_PCAP_STATUS"},
    {110, "PACKET_ORDERING_MODE"},
    {111, "NAT_NAT64"},
    {112, "IPSEC_PERF_ACCELERATION"},
    {113, "MIRROR_FILTER"},
    {114, "SCTP_GLOBAL"},
    {115, "HA_LED_LOCAL"},
    {116, "SECURE_WIRE"},
    {117, "GKEYSRVD_HA_PHASE1"},
    {118, "GKEYSRVD_HA_PHASE1_MOD"},
    {119, "GKEYSRVD_MEMBER"},
    {120, "GKEYSRVD_KEK_SA"},
    {121, "GKEYSRVD_TEK_SA"},
    {122, "GKEYSRVD_CLUSTER"},
    {123, "GKEYSRVD_CLUSTER_PEER"},
    {124, "GKEYSRVD_CLUSTER_DPD"},
    {125, "QDVR_POLICY"},
    {126, "IDS_TRAP"},
};
constexpr auto kUsp = dense<kUspRows>(kUspNames);

// ---- USP blob renderers: fixed records, multi-byte numbers big-endian ----

using quarn::rtsfmt::be16;
using quarn::rtsfmt::be32;
using quarn::rtsfmt::View;

// Wraps the caller's text buffer, which must have room for RTSLIB_GENCFG_USP_TEXT_LEN bytes, as
// that is the limit handed to vsnprintf whatever the real size.
struct UspText {
  char *out;
  // Writes from the start of the buffer each time, so one call must produce the whole text and a
  // second would replace it. Longer text is cut and still ends in a zero byte. In the format
  // attribute the hidden object argument counts as 1, which makes fmt argument 2.
  void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, RTSLIB_GENCFG_USP_TEXT_LEN, fmt, ap);
    va_end(ap);
  }
};

// Each renders a message whose blob is not empty.
void usp_zone(UspText &t, const View &b, const gencfg_msg *) {
  // The number passed to name() and the last one passed to be16 or be32 are byte offsets into the
  // blob: here the name starts at 4 and the id is the 16-bit number at 36. The other renderers
  // read their records the same way.
  t.put("name %.*s, id %d", STR_ARGS(b.name(4)), int(be16(b, 36)));
}
void usp_ids(UspText &t, const View &b, const gencfg_msg *) {
  // The text does not follow the record's order: the id comes first in the blob, at 0, then the
  // name at 4 and the lsys id at 160. Ids go through int, so 0xffffffff prints as -1.
  t.put("name %.*s, id %d, lsys id %d", STR_ARGS(b.name(4)), int(be32(b, 0)), int(be32(b, 160)));
}
void usp_ifl_ext(UspText &t, const View &b, const gencfg_msg *) {
  // The id is 32 bits wide at 8, but the zone id is only 16 bits at 12; reading it with be32 would
  // pull in the two bytes that follow.
  t.put("name %.*s, id %d, zone_id %d", STR_ARGS(b.name(20)), int(be32(b, 8)), int(be16(b, 12)));
}
void usp_ifl_ext_all(UspText &t, const View &b, const gencfg_msg *) {
  t.put("zone_id %d", int(be16(b, 4)));
}
// The key travels in blob_extra, in host order, when it is exactly 4 bytes.
int ssl_key(const gencfg_msg *m) {
  // Read with u32 and not be32, because this number is in host order while those in the blob are
  // big-endian.
  View x = quarn::rtsfmt::gencfg_blob_extra(m);
  // Another length gives 0, so "key 0" in the text means either a real key of 0 or no usable key.
  return x.n == 4 ? int(x.u32(0)) : 0;
}
// Serves rows 88, 89 and 102. The message is needed besides the blob because the key is not part
// of the record.
void usp_ssl(UspText &t, const View &b, const gencfg_msg *m) {
  t.put("key %d, profile %.*s, id %d", ssl_key(m), STR_ARGS(b.name(168)), int(be32(b, 8)));
}
void usp_cert(UspText &t, const View &b, const gencfg_msg *) {
  t.put("cert %.*s", STR_ARGS(b.name(32)));
}
void usp_lsys(UspText &t, const View &b, const gencfg_msg *) {
  t.put("name %.*s, id %d", STR_ARGS(b.name(8)), int(be32(b, 72)));
}
void usp_ipa(UspText &t, const View &b, const gencfg_msg *) {
  // The whole 32-bit word is tested, so a value such as 2 is "on" too.
  t.put("%s", be32(b, 0) ? "on" : "off");
}

// Ties an object type to its renderer. The message is passed along with the blob for the sake of
// the SSL renderer; the others ignore it.
struct UspRenderer {
  uint32_t row;
  void (*render)(UspText &, const View &, const gencfg_msg *);
  const char *no_data; // text without a blob
};
// Searched from the top with the first match taken, so each row number should appear once, while
// the order is free. The three SSL rows have no fixed no-data text, which makes the lookup print
// their key instead.
constexpr UspRenderer kUspRenderers[] = {
    {2, usp_zone, "No zone data."},
    {7, usp_ids, "No screen data."},
    {26, usp_ifl_ext, "No Ifl ext data."},
    {27, usp_ifl_ext_all, "No Ifl ext all data."},
    {88, usp_ssl, nullptr},
    {89, usp_ssl, nullptr},
    {102, usp_ssl, nullptr},
    {91, usp_cert, "No cert data."},
    {95, usp_lsys, "No lsys data."},
    {112, usp_ipa, "No flow_ipa data."},
};

// The value is compared unsigned, so a negative number passed by a caller arrives as a huge one
// and gets the beyond text. The result is the table's own pointer, not a copy.
const char *pick(const char *const *names, size_t n, uint32_t v, const char *beyond) {
  return v < n ? names[v] : beyond;
}

} // namespace

extern "C" {

const char *rtslib_gencfg_format_majortype(uint32_t major) {
  // The bit is tested before the table is consulted: 0x8039 is "SDK", although its low bits are
  // 57, the MACsec number.
  if (major & 0x8000) return kMajor[kMajorSdk];
  // The bound leaves slot 93 out, so a plain 93 without the bit is treated as beyond the table and
  // not as "SDK".
  const char *s = major < kMajorSdk ? kMajor[major] : nullptr;
  // Empty slots and numbers out of range meet here: 78 and 200 both give "Unknown", and the result
  // is never null.
  return s ? s : kMajor[0];
}

const char *rtslib_gencfg_format_usptype(uint32_t minor) {
  // Numbers from 148 up are sent to the last slot, which is empty, so they give null just as 127
  // does. Unlike the major type lookup there is no fallback text, and callers have to expect a
  // null result.
  return kUsp[minor < kUspRows ? minor : kUspRows - 1];
}

// Returns 1 when text was written and 0 when it was not; on 0 the buffer is left untouched. The
// renderer is picked by the minor argument, and the message's own minor type is not consulted.
int rtslib_gencfg_format_usptype_blobinfo(uint32_t minor, const void *msg, char *text) {
  if (!msg || !text) return 0;
  for (const UspRenderer &u : kUspRenderers) {
    if (u.row != minor) continue;
    auto *m = static_cast<const gencfg_msg *>(msg);
    View b = quarn::rtsfmt::gencfg_blob(m);
    UspText t{text};
    // Three outcomes: a blob goes to the row's renderer, an empty one gives the row's fixed text,
    // and for the SSL rows the key is still printed, since it travels outside the blob.
    if (b.n)
      u.render(t, b, m);
    else if (u.no_data)
      t.put("%s", u.no_data);
    else
      t.put("key %d, no profile data.", ssl_key(m));
    return 1;
  }
  // No row for this minor type, which is the case for most names in the table above.
  return 0;
}

const char *rtslib_gencfg_format_ipsectype(uint32_t type) {
  // The position is the type number, so new names go at the end; one put in the middle would
  // rename all that follow. Types 0 to 6 are named, and 7 is the first to get the fallback.
  static const char *const k[] = {"sa_cfg",   "sa_pair",     "nhtb",     "trace",
                                  "mini-tun", "active-peer", "cold-sync"};
  return pick(k, std::size(k), type, "not_support");
}

// Type 0 has a name of its own, "Unknown", while 4 and above give "Invalid", so the two texts tell
// an unset type from one out of range.
const char *rtslib_gencfg_format_l2token_type(uint32_t type) {
  static const char *const k[] = {"Unknown", "L2-learning", "ethoam", "mmrp"};
  return pick(k, std::size(k), type, "Invalid");
}

const char *rtslib_gencfg_format_oiu_type(uint32_t type) {
  // Positions 0 to 34 are the type numbers. The last, 34, is a real slot with its own text, so the
  // fallback starts at 35.
  static const char *const k[] = {"CoS Classifier DSCP",
                                  "CoS Classifier DSCP-IPV6",
                                  "CoS Classifier IEEE-802-1P",
                                  "CoS Classifier INET-PREC",
                                  "CoS Rewrite Rule DSCP",
                                  "CoS Rewrite Rule DSCP-IPV6",
                                  "CoS Rewrite Rule IEEE-802-1P",
                                  "CoS Rewrite Rule INET-PREC",
                                  "CoS Traffic Control Profile",
                                  "CoS Scheduler Map",
                                  "CoS Drop Profile",
                                  "CoS Forwarding Class",
                                  "IFLSet TC Profile",
                                  "Firewall IPv4 filter",
                                  "Firewall IPv6 filter",
                                  "Firewall any (L2) filter",
                                  "Firewall VPLS filter",
                                  "Firewall policer",
                                  "Firewall tricolor policer",
                                  "Firewall hierarchical policer",
                                  "Firewall prefix list",
                                  "Interface RTSOCK IFD",
                                  "Interface RTSOCK IFL",
                                  "Interface BBE IFLSET",
                                  "Interface DONOR IFA",
                                  "Interface RTSOCK LSRI",
                                  "Firewall source-class usage",
                                  "LI Policy",
                                  "IFL TC Profile",
                                  "CoS Fragmentation Map",
                                  "CoS IFLSET",
                                  "Radius-Flow-Tap LSRI",
                                  "AdvSvc Pcef Profile",
                                  "AdvSvc Service-set",
                                  "OIU type invalid"};
  return pick(k, std::size(k), type, "OIU type unkown");
}

} // extern "C"
