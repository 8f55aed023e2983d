// Value-name tables of the formatter, as data: each function is one table and
// its word for values without a row.
#include <quarn/rts_format.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Turns numeric message codes into the words used in trace text. Names are written either as plain
// lists, where the position is the value, or as sparse rows pairing a value with its name, and
// both become dense arrays at compile time. A lookup checks the range, then the slot, and
// otherwise gives the table's fallback word. One macro list generates the exported function for
// most tables, masking the argument first. The message type and operation functions read arrays
// defined elsewhere, and the EVPN function formats into a shared static buffer, the one piece of
// writable state here.
struct Row {
  uint32_t v;
  const char *name;
};

// A dense table of N slots built at compile time from sparse rows.
template <size_t N> struct Dense {
  // Value-initialised to null, and null marks a value without a name; the lookup depends on this
  // to find gaps.
  std::array<const char *, N> slot{};
  // Returned for gaps and for values of N or more. It may itself be null, which lets a caller
  // detect a missing name and build its own text.
  const char *fallback;
  // Each row's value must be below N. The tables are constexpr, so a row outside the array stops
  // the build instead of writing past it. If two rows carry the same value, the later one wins.
  template <size_t R> constexpr Dense(const Row (&rows)[R], const char *fb) : fallback(fb) {
    for (const Row &r : rows)
      slot[r.v] = r.name;
  }
  // Takes a pointer and a count, so the list may be shorter or longer than N: missing slots stay
  // null and surplus names are dropped. Through seq the two sizes are equal.
  constexpr Dense(const char *const *names, size_t n, const char *fb) : fallback(fb) {
    for (size_t i = 0; i < n && i < N; i++)
      slot[i] = names[i];
  }
  // The range test must come first, since slot[v] is read only when v is below N. In the
  // address-family table 22 is in range but has no row, and 140 is past the end; both give
  // "unknown".
  const char *operator()(uint32_t v) const { return v < N && slot[v] ? slot[v] : fallback; }
};

// Deduces N from the list, so a name added to the list enlarges its table without a size to update
// by hand.
template <size_t N> constexpr Dense<N> seq(const char *const (&names)[N], const char *fb) {
  return Dense<N>(names, N, fb);
}

// The position is the value, so the entries between the names have to stay: removing one would
// move "dest" from 9 to 8 and rename what follows it.
constexpr const char *kRouteTypes[] = {"",     "user", "ignr", "dynm",   "",     "perm",
                                       "",     "intf", "",     "dest",   "ifdn", "",
                                       "iddn", "clon", "ifcl", "unknown"};
// The "unknown" entries at 25 to 30 are fillers that keep "le" at 31. Those at 32 to 34 read the
// same as the fallback.
constexpr const char *kNhTypes[] = {
    "dscd",    "rjct",    "ucst",    "ulst", "idxd",    "indr",    "hold",
    "rslv",    "locl",    "recv",    "mcrt", "bcst",    "mcst",    "mgrp",
    "mdsc",    "rtbl",    "deny",    "aggr", "crypto",  "iflist",  "sample",
    "flood",   "service", "mcrtc",   "comp", "unknown", "unknown", "unknown",
    "unknown", "unknown", "unknown", "le",   "unknown", "unknown", "unknown"};
// The values are powers of two, but the lookup matches a whole value and does not combine bits: 3
// has no row and reads "Unknown", not the names of 1 and 2.
constexpr Row kLbAttr[] = {{0, "None"},
                           {1, "Flow label PUSH"},
                           {2, "Entropy label"},
                           {4, "Stitching point"},
                           {8, "Flow label POP"}};
// Sparse because numbers are skipped: 22, 33 to 38, and the even ones from 40 up have no row and
// read "unknown". The highest value, 139, sets the table size of 140, which must grow with any
// higher row.
constexpr Row kAf[] = {{0, "unspec"},
                       {1, "unix"},
                       {2, "inet"},
                       {3, "imp"},
                       {4, "pup"},
                       {5, "chaos"},
                       {6, "netbios"},
                       {7, "iso"},
                       {8, "ecma"},
                       {9, "datakit"},
                       {10, "ccitt"},
                       {11, "sna"},
                       {12, "DECnet"},
                       {13, "DLI"},
                       {14, "LAT"},
                       {15, "hylink"},
                       {16, "apltlk"},
                       {17, "route"},
                       {18, "link"},
                       {19, "xtp"},
                       {20, "coip"},
                       {21, "cnt"},
                       {23, "ipx"},
                       {24, "sip"},
                       {25, "pip"},
                       {26, "isdn"},
                       {27, "key"},
                       {28, "inet6"},
                       {29, "natm"},
                       {30, "atm"},
                       {31, "hdrcmpl"},
                       {32, "netgraph"},
                       {39, "mpls"},
                       {41, "tnp"},
                       {43, "vortexa"},
                       {45, "ccc"},
                       {47, "raw-if"},
                       {49, "mlppp"},
                       {51, "mlfr"},
                       {53, "aenet"},
                       {55, "apos"},
                       {57, "tcc"},
                       {59, "auth"},
                       {61, "mlfr-uni-nni"},
                       {63, "vpls"},
                       {65, "any"},
                       {67, "rlsq"},
                       {69, "comp-dev"},
                       {71, "msvc"},
                       {73, "ethernet-switching"},
                       {75, "vmembers"},
                       {77, "device-route"},
                       {79, "ethernet-io"},
                       {81, "container"},
                       {83, "MSTI"},
                       {85, "dhcp-snooping"},
                       {87, "rms"},
                       {89, "fibre-channel"},
                       {91, "fc-fmembers"},
                       {93, "fabric-multicast"},
                       {95, "fabric-replication"},
                       {97, "dc-fabric"},
                       {99, "relay"},
                       {101, "pppoe"},
                       {107, "multi-services-load-balancing"},
                       {109, "inetvpn"},
                       {111, "gtp-u"},
                       {113, "steering"},
                       {115, "quarnlocal"},
                       {117, "inet6vpn"},
                       {119, "mcsnoop-inet"},
                       {121, "mcsnoop-inet6"},
                       {123, "dhcpv6-snooping"},
                       {125, "ppp"},
                       {127, "satellite-vpls"},
                       {129, "satellite-inet"},
                       {131, "satellite-inet6"},
                       {133, "aggregated inline-services"},
                       {135, "svcs-inet"},
                       {137, "svcs-inet6"},
                       {139, "evpn-mcsnoop"}};
// Values run from 0 for IFD to 55 for the closing UNKNOWN, which equals the fallback. A name for
// 55 has to replace that entry, as one put after it would be 56. The tests expect FIREWALL for 7
// and KSYNC for 35, which matches these positions.
constexpr const char *kIfstateTypes[] = {"IFD",
                                         "IFL",
                                         "IFF",
                                         "IFA",
                                         "RTTABLE",
                                         "ROUTE",
                                         "NEXTHOP",
                                         "FIREWALL",
                                         "NAME TABLE",
                                         "COS_FABRIC",
                                         "COS_POLICY",
                                         "COS_RED",
                                         "COS_REWRT_TABLE",
                                         "COS_REWRT_IFLMAP",
                                         "COS_CLASS_TABLE",
                                         "COS_CLASS_IFLMAP",
                                         "COS_POLICER",
                                         "COS_SHAPER",
                                         "SAMPLE",
                                         "MONITOR",
                                         "RTCOS",
                                         "SYSCONF",
                                         "IFVP",
                                         "SADB",
                                         "IFVC",
                                         "ALARM",
                                         "COMMIT",
                                         "COMMIT_PROP",
                                         "ASP_CFG",
                                         "COS_FC_QUEUE",
                                         "L2TP tunnel CFG",
                                         "L2TP session CFG",
                                         "L2TP tunnel group",
                                         "Collector PIC CFG",
                                         "PIC",
                                         "KSYNC",
                                         "L2TP global config",
                                         "COS_FRAGMAP_TABLE",
                                         "COS_FRAGMAP_IFLMAP",
                                         "Generic config",
                                         "Aggregator config",
                                         "STP",
                                         "VLAN",
                                         "LFM",
                                         "Mesh group",
                                         "ANALYZER",
                                         "Bridge Domain",
                                         "IFBD",
                                         "KSDB",
                                         "Fabric Multicast Group",
                                         "Fibre Channel Fabric",
                                         "DDOS",
                                         "NOTIFY",
                                         "MARKER",
                                         "MACSEC",
                                         "UNKNOWN"};
// The closing "Invalid" is value 5 and matches the fallback, so 5 and anything above it read
// alike.
constexpr const char *kMtypeRcv[] = {"None",        "Slot only", "All", "Selective slots",
                                     "Always TRUE", "Invalid"};
// Ten names for 0 to 9; from 10 on the lookup gives "Max".
constexpr const char *kIfstateEvent[] = {"Add",          "Chg",       "Del",       "Free",
                                         "Enq",          "Dequeue",   "Enq after", "Enq head",
                                         "Event string", "Kernel-PMS"};
// A single name, for value 0; any other value reads "Unknown".
constexpr const char *kIfsclimSubtype[] = {"IFS EndOfChain"};
constexpr const char *kContext[] = {"Kern", "Intr", "Rtsk"};
// Values 0 to 44 have their own text and 45 is "Invalid message type", the same as the fallback.
// Inserting a line in the middle would shift the names after it, so a new type takes the place of
// the closing entry.
constexpr const char *kCosTypes[] = {"Scheduler map definition",
                                     "l2tp session tcp binding",
                                     "l2tp nack",
                                     "Ifset tcp binding",
                                     "Global message",
                                     "classifier table update",
                                     "classifier to ifl",
                                     "fixed classification",
                                     "policy inline",
                                     "RED policy",
                                     "test message",
                                     "fabric table update",
                                     "fragmap table update",
                                     "fragmap table to ifl",
                                     "rewrite table update",
                                     "rewrite to ifl",
                                     "ifl tcp",
                                     "translation table",
                                     "translation table bind",
                                     "COS_IF_FC_TABLE_UPDATE",
                                     "COS_IF_FC_TO_IFL",
                                     "fc-set bound to IFD",
                                     "fc-set messages",
                                     "congestion bound to IFD",
                                     "congestion profile",
                                     "VC name to ID map",
                                     "VC group name to ID map",
                                     "APPQOS POLICER definition",
                                     "Host outbound FC",
                                     "ifd rewrite value",
                                     "Scheduler map fcset defintion",
                                     "Schedmap fcset bind to ifd",
                                     "Global shared buffer",
                                     "frag map in use",
                                     "traffic-class-map table",
                                     "traffic-class-map to ifd",
                                     "ifl ownership request",
                                     "Policy-map table",
                                     "Policy-map bind to ifl",
                                     "COS FC in use",
                                     "COS IFD in use",
                                     "COS RT instance in use",
                                     "(PFE) Add stack binding object",
                                     "(PFE) IFL update AE parent",
                                     "(PFE) IFLset update AE parent",
                                     "Invalid message type"};
// These states are numbered differently from the daemon states below: ABORT is 7 here and 5 there,
// so a value must go to the function of its own kind.
constexpr const char *kHulldIssu[] = {
    "IDLE",          "DAEMON_ISSU_PREPARE",       "DAEMON_ISSU_PREPARE_DONE",       "FRU_ISSU",
    "FRU_ISSU_DONE", "DAEMON_SWITCHOVER_PREPARE", "DAEMON_SWITCHOVER_PREPARE_DONE", "ABORT",
    "UNKNOWN"};
constexpr const char *kDaemonIssu[] = {
    "IDLE", "PREPARE", "READY", "SWITCHOVER_PREPARE", "SWITCHOVER_READY", "ABORT", "UNKNOWN"};
constexpr const char *kPpm[] = {"BFD", "VRRP", "CFM", "Invalid"};
// Minor types 0 to 2 have names; the last entry repeats the fallback for 3.
constexpr const char *kPdescFpb[] = {"pdesc fpb api item action", "pdesc fpb api item fpr",
                                     "pdesc fpb flow api item action", "Invalid minor type"};
// Starts at 0 for "add", and anything past 2 becomes "illegal". The exported function looks at the
// low 16 bits alone.
constexpr const char *kCfgAction[] = {"add", "delete", "change"};
// Numbered from 1, so slot 0 stays null and 0 reads "unknown". The highest value, 7, needs the
// table of 8 slots declared below.
constexpr Row kMacsecType[] = {{1, "MACSEC_SA_MSG"},
                               {2, "MACSEC_SC_MSG"},
                               {3, "MACSEC_SC_ASSOCIATION_MSG"},
                               {4, "MACSEC_SC_ENABLE_MSG"},
                               {5, "MACSEC_FILTER_MSG"},
                               {6, "MACSEC_GLOBAL_DISABLE_STATUS_MSG"},
                               {7, "MACSEC_CONFIG_STATUS_MSG"}};
constexpr Row kMacsecDir[] = {{1, "receive"}, {2, "transmit"}};
// Separate from the plain direction table although both start at 1: there 1 is "receive", here it
// is "ingress", and 3 exists only here.
constexpr Row kMacsecFilterDir[] = {{1, "ingress"}, {2, "egress"}, {3, "both"}};
constexpr Row kMacsecFilterType[] = {
    {1, "src_mac"}, {2, "dst_mac"}, {3, "ether_type"}, {4, "vlan_tag"}};
constexpr Row kMacsecFilterAction[] = {{1, "allow"}, {2, "drop"}, {3, "port_down"}};
// Slots 0 to 9 stay null. Together with the null fallback this makes the lookup return null for
// each value other than 10, 11 and 12.
constexpr Row kEvpnKind[] = {{10, "indr for Control Plane learned MAC"},
                             {11, "indr for BUM traffic"},
                             {12, "indr for BUM Traffic with SH Label"}};
// The names of the system's message senders by id; the system names none of
// its own yet, so every slot reads "unknown" until a sender is listed here.
constexpr Row kSenders[] = {{0, nullptr}};

// A table made by seq takes its size from its list. A sparse one is declared with an explicit
// size, which must be at least its highest value plus one.
constexpr auto route_type = seq(kRouteTypes, "unknown");
constexpr auto nh_type = seq(kNhTypes, "unknown");
// Nine slots because the highest value is 8; the gaps at 3, 5, 6 and 7 read "Unknown".
constexpr Dense<9> lb_attr(kLbAttr, "Unknown");
constexpr Dense<140> af(kAf, "unknown");
constexpr auto ifstate_type = seq(kIfstateTypes, "UNKNOWN");
constexpr auto mtype_rcv = seq(kMtypeRcv, "Invalid");
constexpr auto ifstate_event = seq(kIfstateEvent, "Max");
constexpr auto ifsclim_subtype = seq(kIfsclimSubtype, "Unknown");
constexpr auto context = seq(kContext, "Invd");
constexpr auto cos_type = seq(kCosTypes, "Invalid message type");
constexpr auto hulld_issu = seq(kHulldIssu, "UNKNOWN");
constexpr auto daemon_issu = seq(kDaemonIssu, "UNKNOWN");
constexpr auto ppm = seq(kPpm, "Invalid");
constexpr auto pdesc_fpb = seq(kPdescFpb, "Invalid minor type");
constexpr auto cfg_action = seq(kCfgAction, "illegal");
constexpr Dense<8> macsec_type(kMacsecType, "unknown");
constexpr Dense<3> macsec_dir(kMacsecDir, "unknown");
constexpr Dense<4> macsec_filter_dir(kMacsecFilterDir, "unknown");
constexpr Dense<5> macsec_filter_type(kMacsecFilterType, "unknown");
constexpr Dense<4> macsec_filter_action(kMacsecFilterAction, "unknown");
// The fallback is null on purpose: get_indr_nh_evpn_tlv_str tests for it to choose the error text
// that carries the number. A word here would hide that case.
constexpr Dense<13> evpn_kind(kEvpnKind, nullptr);
// Holds ids 0 to 138. The null name in its one row leaves slot 0 the same as an empty slot, so it
// falls back as well. A sender whose id is 139 or more needs a larger RTSLIB_FMT_NUM_SENDERS
// before it compiles.
constexpr Dense<RTSLIB_FMT_NUM_SENDERS> senders(kSenders, "unknown");

// Shared by all calls of get_indr_nh_evpn_tlv_str, so a returned text lasts until the next call
// and a caller that needs two at once must copy the first. The longest text is the error line with
// 65535: 34 characters, 5 digits and the terminator, 40 of the 64 bytes.
char g_evpn_text[64];

} // namespace

extern "C" {

// The bound of 104 has to match the length of rtm_types. An entry there may be null, and the
// second test turns it into "unknown" so that callers never get NULL.
const char *rtslib_format_rtm_type(uint32_t v) {
  return v < 104 && rtm_types[v] ? rtm_types[v] : "unknown";
}
// Checks the range alone, so the promise of a non-null result rests on rtm_ops having a text at
// every index below RTSLIB_NUM_OPS.
const char *rtslib_format_op(uint32_t v) {
  return v < RTSLIB_NUM_OPS ? rtm_ops[v] : "unknown";
}
// The name functions that are one table each: function, table, argument
// type, the bits of the argument that count.
#define RTSFMT_NAME_FUNCTIONS(X)                                                                   \
  X(rtslib_format_msg_sender_id, senders, uint32_t, 0xffffffffu)                                   \
  X(rtslib_format_af, af, uint8_t, 0xffu)                                                          \
  X(rtslib_format_route_type, route_type, uint32_t, 0xffffffffu)                                   \
  X(rtslib_format_nexthop_type, nh_type, uint32_t, 0xffffffffu)                                    \
  X(rtslib_format_lb_attr, lb_attr, uint32_t, 0xffffffffu)                                         \
  X(rtslib_format_ifstate_type, ifstate_type, uint32_t, 0xffffffffu)                               \
  X(rtslib_format_mtype_rcv, mtype_rcv, uint32_t, 0xffffffffu)                                     \
  X(rtslib_format_ifstate_event, ifstate_event, uint32_t, 0xffffffffu)                             \
  X(rtslib_format_ifsclim_subtype, ifsclim_subtype, uint32_t, 0xffffffffu)                         \
  X(rtslib_format_context, context, uint8_t, 0xffu)                                                \
  X(rtslib_format_cos_type, cos_type, uint32_t, 0xffffffffu)                                       \
  X(rtslib_format_hulld_issu_state, hulld_issu, uint32_t, 0xffffffffu)                             \
  X(rtslib_format_daemon_issu_state, daemon_issu, uint32_t, 0xffffffffu)                           \
  X(rtslib_format_ppm_type, ppm, uint32_t, 0xffffffffu)                                            \
  X(rtslib_format_pdesc_fpb_type, pdesc_fpb, uint32_t, 0xffffffffu)                                \
  X(rtslib_format_cfg_action, cfg_action, uint32_t, 0xffffu)                                       \
  X(rtslib_format_macsec_type, macsec_type, uint32_t, 0xffu)                                       \
  X(rtslib_format_macsec_direction, macsec_dir, uint32_t, 0xffu)                                   \
  X(rtslib_format_macsec_filter_direction, macsec_filter_dir, uint32_t, 0xffu)                     \
  X(rtslib_format_macsec_filter_type, macsec_filter_type, uint32_t, 0xffu)                         \
  X(rtslib_format_macsec_filter_action, macsec_filter_action, uint32_t, 0xffu)

// The mask is applied before the lookup, so higher bits cannot push a value out of range: a MACsec
// type of 0x102 is cut to 2 and reads MACSEC_SC_MSG, and a configuration action of 0x10001 is cut
// to 1 and reads "delete". For the uint8_t functions the argument is already that narrow and the
// mask changes nothing.
#define RTSFMT_DEFINE(fn, table, arg, bits)                                                        \
  const char *fn(arg v) {                                                                          \
    return table(uint32_t(v) & (bits));                                                            \
  }
// Expands to one function for each X row; the rtslib_format_af row becomes a function that returns
// af(uint32_t(v) & (0xffu)). A new name function needs a table, a row in the list and a prototype
// in the header with the same argument type.
RTSFMT_NAME_FUNCTIONS(RTSFMT_DEFINE)
#undef RTSFMT_DEFINE

const char *get_indr_nh_evpn_tlv_str(uint16_t v) {
  // Wipes the previous text completely, so no tail of a longer one remains behind the new
  // terminator.
  memset(g_evpn_text, 0, sizeof g_evpn_text);
  // A value inside the table without a row, such as 9, and one past it, such as 13, both come back
  // null and take the error branch, which prints the number.
  if (const char *n = evpn_kind(v))
    snprintf(g_evpn_text, sizeof g_evpn_text, "%s", n);
  else
    snprintf(g_evpn_text, sizeof g_evpn_text, "Error: indr for Unknown TLV type =%u", unsigned(v));
  return g_evpn_text;
}

} // extern "C"
