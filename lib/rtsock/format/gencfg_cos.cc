// Class-of-service payloads of generic-configuration messages (major type 8):
// each rendered minor type decodes the blob with its payload type's decoder,
// prints fixed-format text and releases what was decoded. Count fields never
// lead past the entries a record holds.
#include "gencfg_decode.h"

#include <quarn/rts_format_gencfg.h>

#include <algorithm>
#include <cinttypes>
#include <iterator>

namespace {

using namespace quarn::rtsfmt;

using Out = quarn::rtsfmt::Cursor;

// ---- value names ----

struct Names {
  const char *const *row;
  uint32_t n;
  const char *other;
  // A null slot is treated like a value past the end, so a raw field of any value gives a
  // printable string as long as other is not null. traffic_class(0) meets a null slot and
  // traffic_class(4) lies past the four entries; both return "invalid".
  const char *operator()(uint32_t v) const { return v < n && row[v] ? row[v] : other; }
};
// N is deduced from the array, so adding a name to a table widens the accepted range with no other
// edit. The result keeps a pointer to the array, which must outlive it, as the namespace-scope
// tables do.
template <size_t N> constexpr Names names(const char *const (&r)[N], const char *other) {
  return Names{r, uint32_t(N), other};
}

// The position in the array is the value being named, so names may be appended but not reordered.
// Values 3 and 14 both print as IEEE 802.1, and 15 or more prints as "illegal".
constexpr const char *kCodePoint[] = {"unknown",
                                      "DSCP",
                                      "EXP",
                                      "IEEE 802.1",
                                      "IP precedence",
                                      "Fixed",
                                      "EXP-SWAP-PUSH-2",
                                      "EXP-PUSH-3",
                                      "DSCP IPv6",
                                      "Frame-Relay DE",
                                      "IEEE 802.1 Untrust",
                                      "IEEE 802.1ad",
                                      "MPLS DSCP",
                                      "MPLS DSCP_IPv6",
                                      "IEEE 802.1"};
constexpr const char *kTcmType[] = {"Invalid",  "INET-Precedence", "DSCP",
                                    "MPLS EXP", "IEEE-802.1",      "IEEE-802.1AD"};
constexpr const char *kTrafficClass[] = {nullptr, "real-time", "network-control", "best-effort"};
constexpr const char *kTranslation[] = {nullptr,        "DSCP_TO_802_1", "802_1_TO_DSCP",
                                        "INET_TO_INET", "DSCP_TO_DSCP",  "DSCP_IPV6_TO_DSCP_IPV6",
                                        "EXP_TO_EXP"};
// Values pair up: 0 and 1 share a name, as do 2 and 3, 4 and 5, and 6 and 7, while 8 and 9 have
// one each.
constexpr const char *kPmType[] = {"INET-Precedence", "INET-Precedence", "DSCP",     "DSCP",
                                   "DSCPv6",          "DSCPv6",          "MPLS EXP", "MPLS EXP",
                                   "IEEE-802.1P",     "IEEE-802.1AD"};
constexpr const char *kPmOption[] = {
    "",        "(proto-ip)",       "(proto-mpls)", "(all-label)", "(outer-label)",
    "(outer)", "(outer-and-inner)"};
constexpr const char *kStream[] = {"FINAL", "CHASSIS", "FABRIC", "INPUT"};
// The null slots 5, 6 and 8 print as "unknown". Slots 1, 2 and 3 are also the values that printers
// compare parent_type with when they choose a parent index, so the names and those tests must stay
// in step.
constexpr const char *kParentType[] = {"L2TP",
                                       "interface-set",
                                       "physical interface",
                                       "logical interface",
                                       "chassis",
                                       nullptr,
                                       nullptr,
                                       "multi-destination",
                                       nullptr,
                                       "global-bind"};
constexpr const char *kExcessBw[] = {"not-set", "absolute", "percent", "temporal", "proportional"};

constexpr Names code_point = names(kCodePoint, "illegal");
constexpr Names tcm_type = names(kTcmType, "Invalid");
constexpr Names traffic_class = names(kTrafficClass, "invalid");
constexpr Names translation = names(kTranslation, "Invalid");
constexpr Names pm_type = names(kPmType, "Invalid");
constexpr Names pm_option = names(kPmOption, "");
constexpr Names stream = names(kStream, "UNKNOWN");
constexpr Names parent_type = names(kParentType, "unknown");
constexpr Names excess_bw = names(kExcessBw, "unknown");

// Two-valued fields: zero gives the first word, anything else the second.
const char *two(uint32_t v, const char *zero, const char *other) {
  return v ? other : zero;
}
// This tests the flag the same way as oh_bytes, so passing both the same bit keeps the printed
// mode and the default byte count in agreement.
const char *oh_mode(uint32_t flags, uint32_t bit) {
  return two(flags & bit, "Frame", "Cell");
}
const char *action(uint32_t v) {
  return rtslib_format_cfg_action(v);
}

// A decoded name up to its first zero byte or its last byte; "null" when
// none was decoded.
Str text(const uint8_t *p, uint32_t n) {
  // The bytes carry no promise of a terminator, so the length travels with the pointer and feeds a
  // %.*s. The pointer leads into the decoded record and must not be used after its release. A
  // 6-byte name holding gold and two zero bytes gives length 4.
  if (!p || !n) return {4, "null"};
  return {int(strnlen(reinterpret_cast<const char *>(p), n)), reinterpret_cast<const char *>(p)};
}

// Overhead bytes: the configured value, else the cell or frame default by
// the mode bit of flags; printed signed.
int oh_bytes(uint8_t set, uint8_t cell, uint8_t frame, uint32_t flags, uint32_t bit) {
  // Zero in set means not configured, so a configured zero cannot be told from a missing one. With
  // set 0, cell 252 and the bit on, the choice is 252, which the int8_t cast turns into -4.
  return int8_t(set ? set : flags & bit ? cell : frame);
}

// The texts of the value-name functions, each in its own local buffer.
struct Texts {
  // One add call can take several formatter results as arguments, and they are all read only once
  // the call runs, so each needs a buffer of its own or a later text would overwrite an earlier
  // one. The object must live until that add returns.
  char a[RTSLIB_FMT_TEXT_LEN] = {}, b[RTSLIB_FMT_TEXT_LEN] = {}, c[RTSLIB_FMT_TEXT_LEN] = {};
};

// ---- minor types ----

void scheduler_map(Out o, const char *mt, const cos_scheduler_map_def &m, int32_t r) {
  // Nothing is printed for a result of zero or less, because rtslib_gencfg_format_cos then writes
  // the bare type itself. Most printers here start with the same test.
  if (r <= 0) return;
  o.add(" minor type=<%s>: sched-map-id=%u, num-queues = %u", mt, m.sched_map_id,
        unsigned(m.num_queues));
  if (!m.num_queues) return;
  o.add("\nqueue schedulers:");
  // num_queues is what the message claims and queue_schedulers_count is what was decoded. If 8 are
  // claimed and 3 decoded, the line above says 8 and three rows follow; a null array gives no
  // rows.
  uint32_t n = std::min<uint32_t>(m.num_queues, m.queue_schedulers ? m.queue_schedulers_count : 0);
  for (uint32_t i = 0; i < n; i++) {
    // o.rem points at the caller's count of space left, so it is read afresh before each
    // scheduler. At 159 or less the marker is written in place of the row and the loop ends, so
    // the reader sees that the list was cut; at 160 the row is still tried.
    if (*o.rem <= 159) {
      o.add("\n  <truncated...no buffer space>");
      break;
    }
    const cos_sched_policy_def &q = m.queue_schedulers[i];
    // Type 1 means shaping_rate holds an absolute rate; for other types shaping_rate_pct is
    // printed with a percent sign.
    bool abs_shaping = q.sh_type == 1;
    // The transmit rate has no type field to consult: a nonzero tx_rate wins, and otherwise the
    // percentage is shown. With tx_rate 0 and tx_rate_pct 40 the text is tx-rt=40%.
    o.add("\n  id=%u sh-rt=%" PRIu64 "%s sr-bu=%u tx-rt=%u%s buf-size=%u\n"
          "    bytes=%u trf-chnk=[%u-%u] bytes-pri=%u\n"
          "    qnum=%u fwd-cl-id=%u sh-type=%u exact=%u\n"
          "    excess [type %u rt %u pri %u] adj=%u min=%" PRIu64 "\n"
          "    config_bitmap=0x%x",
          q.id, abs_shaping ? q.shaping_rate : q.shaping_rate_pct, abs_shaping ? "" : "%",
          q.shaping_burst, q.tx_rate ? q.tx_rate : unsigned(q.tx_rate_pct), q.tx_rate ? "" : "%",
          q.buf_size, unsigned(q.bytes), q.traffic_chunk_low, q.traffic_chunk_high,
          unsigned(q.bytes_pri), unsigned(q.qnum), unsigned(q.fwd_cl_id), unsigned(q.sh_type),
          unsigned(q.exact), unsigned(q.excess_type), unsigned(q.excess_rate),
          unsigned(q.excess_priority), unsigned(q.adj), q.adj_min, unsigned(q.config_bitmap));
  }
}

// The two fillers print as text of at most their 8 bytes.
Str zero_text(const uint8_t (&z)[8]) {
  // The array may be full with no zero byte in it, so strnlen stops at 8 and the length goes to
  // the %.*s along with the pointer.
  return {int(strnlen(reinterpret_cast<const char *>(z), 8)), reinterpret_cast<const char *>(z)};
}

// The type name is left unnamed because this line does not show it, but the parameter must stay:
// render accepts only printers of this one signature.
void l2tp_session(Out o, const char *, const cos_l2tp_tc_profile_map &m, int32_t r) {
  if (r <= 0) return;
  // The three rates are cast to int64_t to match their signed formats, unlike the unsigned rates
  // of the other printers.
  o.add("ifd=%u, ifl=%u session=%u tunnel=%u, remote-session=%u, remote-tunnel=%u, smap=%u "
        "shaping-rate=%" PRId64 ", guaranteed-rate=%" PRId64 ", delay-buffer=%" PRId64
        ", sin:: length=%u, family=%u, port=%u, addr=0x%x, zero=%.*s, src sin:: length=%u, "
        "family=%u, port=%u, addr=0x%x, zero=%.*s, encap overhead=%u, cos flags=%#x",
        m.ifd, m.ifl, unsigned(m.key.session_id), unsigned(m.key.tunnel_id),
        unsigned(m.remote_session), unsigned(m.remote_tunnel), unsigned(m.smap),
        int64_t(m.shaping_rate), int64_t(m.guaranteed_rate), int64_t(m.delay_buffer),
        unsigned(m.sin_len), unsigned(m.sin_family), unsigned(m.sin_port), m.sin_addr,
        STR_ARGS(zero_text(m.sin_zero)), unsigned(m.src_sin_len), unsigned(m.src_sin_family),
        unsigned(m.src_sin_port), m.src_sin_addr, STR_ARGS(zero_text(m.src_sin_zero)),
        m.encap_overhead, unsigned(m.cos_flags));
}

// Minor 2 is read from the blob itself, in host order and never past its end.
void l2tp_nack(Out o, View b) {
  // The blob is laid out as tunnel id at 0, session id at 2, interface at 4 and group index at 8,
  // ten bytes in all, while the text starts with the interface. No decoder runs, so there is no
  // result to test.
  o.add("ifl %u Tunnel group idx %u local tunnel id %u local session id %u", b.u32(4),
        unsigned(b.u16(8)), unsigned(b.u16(0)), unsigned(b.u16(2)));
}

void iflset_binding(Out o, const char *mt, const cos_iflset_tc_profile_map &m, int32_t r) {
  if (r <= 0) return;
  const cos_parent_info &p = m.parent;
  // Only the member that matches parent_type is read. Other types, the interface-set type 1 among
  // them, print index 0, so a zero here can also mean that the type has no index to show.
  uint32_t index = p.parent_type == 2   ? p.parent_index.ifd_index
                   : p.parent_type == 3 ? p.parent_index.ifl_index
                                        : 0;
  // The text ends in a comma and a space because the next add continues the same line; the two
  // calls must stay in this order.
  o.add(" minor type=<%s>: ifd=%u, parent-type=%s, parent-index=%u iflset=%u, type=%s, "
        "sched-smap-id=%u, shaper-spec-type=%u, shaping-rate=%" PRIu64 ", guaranteed_rate=%" PRIu64
        ", delay_buffer=%" PRIu64 ", adjust-srs=(i:%u,%u) (o:%u,%u) (min:%" PRIu64
        "), internal_node=%d, ",
        mt, m.ifd, parent_type(p.parent_type), index, m.iflset, two(m.type, "FINAL", "INPUT"),
        m.sched_smap_id, unsigned(m.shaper_spec_type), m.shaping_rate, m.guaranteed_rate,
        m.delay_buffer, m.adjust_srs_in_1, m.adjust_srs_in_2, m.adjust_srs_out_1,
        m.adjust_srs_out_2, m.adjust_srs_min, int(m.internal_node));
  // Two formatter texts go into the next add, the overhead level in a and the rates in b.
  Texts t;
  // Bit 0x400 of flags governs the interface's own overhead and bit 0x800 that of the remaining
  // traffic. Each bit goes to both oh_bytes and oh_mode, so that a defaulted byte count is the one
  // for the mode printed beside it.
  o.add("exc_bw_type=%u, exc_bw_rate=%" PRIu64 ", exc_bw_high_type=%s, exc_bw_high_rate=%u, "
        "exc_bw_low_type=%s, exc_bw_low_rate=%u, remaining=(%" PRIu64 ",%" PRIu64 ",%" PRIu64
        "), flags=0x%x %s, ppsrs=%s,OH bytes=%d, OH mode=%s, OH rem_bytes=%d, OH rem_mode=%s, "
        "parent list count=%d, scale factor=%d",
        unsigned(m.exc_bw_type), m.exc_bw_rate, excess_bw(m.exc_bw_high_type), m.exc_bw_high_rate,
        excess_bw(m.exc_bw_low_type), m.exc_bw_low_rate, m.remaining_1, m.remaining_2,
        m.remaining_3, m.flags, rtslib_format_cos_oh_level(t.a, sizeof t.a, m.flags),
        rtslib_format_cos_pps_rates(t.b, sizeof t.b, m.pps_rates, m.pps_rates_count),
        oh_bytes(m.oh_bytes, m.oh_bytes_cell, m.oh_bytes_frame, m.flags, 0x400),
        oh_mode(m.flags, 0x400),
        oh_bytes(m.oh_rem_bytes, m.oh_rem_bytes_cell, m.oh_rem_bytes_frame, m.flags, 0x800),
        oh_mode(m.flags, 0x800), int(m.parents_count), int(m.scale_factor));
}

void global_table(Out o, const char *mt, const cos_msg_global_table &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: action=%s forw-classes=%u plp-copy=%s plp-copy-all=%s tri-color=%s "
        "strict-prio-sched=%s rate-limit-burst=%d cos_msg_global_flag = %x",
        mt, action(m.action), m.forw_classes, two(m.plp_copy, "disabled", "enabled"),
        two(m.plp_copy_all, "disabled", "enabled"), two(m.tri_color, "disabled", "enabled"),
        two(m.strict_prio_sched, "non-strict", "strict"), int(m.rate_limit_burst),
        unsigned(m.cos_msg_global_flag));
  // Without classes the column heading is left out as well.
  if (!m.forw_classes) return;
  o.add("\n\tForw-class-id\tQueue\tRestricted Queue\tPolicing Priority\tSPU Priority");
  // The table is an array inside the record, so its fixed size is the limit here, not a decoded
  // count as in scheduler_map. A larger forw_classes is still printed unchanged in the line above.
  uint32_t n = std::min<uint32_t>(m.forw_classes, std::size(m.table));
  for (uint32_t i = 0; i < n; i++) {
    const cos_msg_fc_to_queue_map &e = m.table[i];
    o.add("\n\t%u\t\t%u\t\t%u\t\t%s\t\t%s", e.forw_class_id, unsigned(e.queue),
          unsigned(e.restricted_queue), two(e.policing_priority, "normal", "premium"),
          two(e.spu_priority, "low", "high"));
  }
}

void classifier_table(Out o, const char *mt, const cos_msg_class_table_update &m, int32_t r) {
  // The result guards only this heading line. The rows below depend on num_entries alone, so a
  // record whose decoding stopped early can still show entries, and the caller then adds the bare
  // type after them.
  if (r > 0)
    o.add(" minor type=<%s>: table id = %d, name %.*s, type = %s, num entries = %d, ", mt,
          int(m.table_id), STR_ARGS(text(m.name, m.name_len)), code_point(m.type),
          int(m.num_entries));
  if (!m.num_entries) return;
  o.add("\n\tForw-class\tCode-bit-point\tPLP");
  uint32_t n = std::min<uint32_t>(m.num_entries, std::size(m.table));
  for (uint32_t i = 0; i < n; i++)
    o.add("\n\t%u\t\t%u\t\t%u", unsigned(m.table[i].forw_class),
          unsigned(m.table[i].code_bit_point), unsigned(m.table[i].plp));
}

void classifier_bind(Out o, const char *mt, const cos_msg_class_to_ifl &m, int32_t r) {
  if (r <= 0) return;
  // The interface is printed signed, so an index with all bits set shows as -1 and not as
  // 4294967295.
  o.add(" minor type=<%s>: ifl = %d, table type = %s, table id = %d, cos_flags 0x%x", mt,
        int32_t(m.ifl), code_point(m.table_type), int(m.table_id), unsigned(m.cos_flags));
}

void fixed_class(Out o, const char *mt, const cos_msg_fixed_class &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor-type=<%s>: action=%s ifl=%u queue=%u ", mt, action(m.action), m.ifl,
        unsigned(m.queue));
}

void sched_policy_inline(Out o, const char *mt, const cos_sched_policy_msg_inline &m, int32_t r) {
  if (r <= 0) return;
  const cos_sched_policy_node_params_idr &n = m.node_params.node;
  // A zero delay_buf means the value is in delay_buf_alt. Both branches below print the chosen
  // one.
  uint64_t delay = n.delay_buf ? n.delay_buf : n.delay_buf_alt;
  uint64_t shaping = m.shaper.shaper.shaping_rate;
  // All bits set in ifl marks a node without a logical interface, printed as -1 by the int32_t
  // cast. Nodes with an interface show their parent; those without one show the remaining-traffic
  // rates, the packet rates and the overhead settings.
  if (n.ifl != 0xFFFFFFFFu) {
    const cos_parent_info &p = m.parent;
    // Every parent type other than 2 is taken as an interface set here, which differs from
    // iflset_binding, where other types can print 0.
    uint32_t index = p.parent_type == 2 ? p.parent_index.ifd_index : p.parent_index.iflset_index;
    o.add(" minor type=<%s>: ifd %d, ifl %d, num queues %d, stream %s parent-type %s "
          "parent-index %d sched-smap-id %u shaping-rate %" PRIu64 " guaranteed-rate %" PRIu64
          " delay-buf %" PRIu64 " excess-type %u excess-rate %" PRIu64 " cos flags 0x%x",
          mt, int32_t(n.ifd), int32_t(n.ifl), int(n.num_queues), stream(n.stream),
          parent_type(p.parent_type), int32_t(index), n.sched_smap_id, shaping, n.guaranteed_rate,
          delay, unsigned(n.excess_type), n.excess_rate, n.cos_flags);
  } else {
    // As in iflset_binding, both rate lists are formatted within one add, so each gets its own
    // buffer.
    Texts t;
    o.add(" minor type=<%s>: ifd %d, ifl %d, num queues %d stream %s sched-smap-id %u "
          "shaping-rate %" PRIu64 " guaranteed-rate %" PRIu64 " delay-buf %" PRIu64
          " remaining=(id:%d - %" PRIu64 ",%" PRIu64 ",%" PRIu64 ")  excess-rate %u %" PRIu64
          " ppsrs=%s ppsrs-rem=%s OH bytes=%d, OH mode=%s OH rem_bytes=%d OH rem_mode=%s "
          "scale=%d scale-flags=0x%x",
          mt, int32_t(n.ifd), int32_t(n.ifl), int(n.num_queues), stream(n.stream), n.sched_smap_id,
          shaping, n.guaranteed_rate, delay, int32_t(m.remaining_id), n.remaining_1, n.remaining_2,
          n.remaining_3, unsigned(n.excess_type), n.excess_rate,
          rtslib_format_cos_pps_rates(t.a, sizeof t.a, m.pps_rates, m.pps_rates_count),
          rtslib_format_cos_pps_rates(t.b, sizeof t.b, m.pps_rates_rem, m.pps_rates_rem_count),
          oh_bytes(m.oh_bytes, m.oh_bytes_cell, m.oh_bytes_frame, m.flags, 0x400),
          oh_mode(m.flags, 0x400),
          oh_bytes(m.oh_rem_bytes, m.oh_rem_bytes_cell, m.oh_rem_bytes_frame, m.flags, 0x800),
          oh_mode(m.flags, 0x800), int(m.scale), unsigned(m.scale_flags));
  }
  // The dashes give the column widths 3, 9, 9, 8, 9, 6, 4 and 5, which the row format below
  // repeats; change both together. The heading is printed even when no row follows.
  o.add("\npri  tx-rate  shaping-  shaping-  excess-  excess exc- avg  \n"
        "                rate    burst By    rate    type  pri  const\n"
        "--- --------- --------- -------- --------- ------ ---- -----\n");
  // num_queues comes from the node and the policies from a separately decoded array, so the
  // smaller of the two counts decides, and a null array gives no rows.
  uint32_t q = std::min<uint32_t>(n.num_queues, m.policies ? m.policies_count : 0);
  for (uint32_t i = 0; i < q; i++) {
    const sched_policy &s = m.policies[i];
    // A rate of 100 with shaping type 2 is shown as 0. Type 2 with 50 still prints 50, and type 1
    // with 100 prints 100, so both parts of the test are needed.
    uint64_t rate =
        s.policy.shaping_type == 2 && s.policy.shaping_rate == 100 ? 0 : s.policy.shaping_rate;
    // Rows end in a newline where the other tables start with one, since the heading above has
    // already moved to a fresh line.
    o.add("%3u %9u %9" PRIu64 " %8u %9u %6u %4u %5u\n", unsigned(s.policy.priority),
          s.policy.tx_rate, rate, s.shaping_burst, unsigned(s.excess.excess_rate),
          unsigned(s.excess.excess_type), unsigned(s.excess.excess_priority),
          unsigned(s.avg_const));
  }
}

void red_profile(Out o, const char *mt, const cos_red_drop_profile_msg &m, int32_t r) {
  // As in classifier_table, a result of zero or less drops only this line, and num_entries still
  // decides whether the table is printed.
  if (r > 0)
    o.add(" minor type=<%s>: profile id = %d, name %.*s num entries = %d", mt, int(m.profile_id),
          STR_ARGS(text(m.name, m.name_len)), int(m.num_entries));
  if (!m.num_entries) return;
  o.add("\n\tDrop-prof-id\tPercent-full\tDrop-Prob");
  uint32_t n = std::min<uint32_t>(m.num_entries, std::size(m.table));
  // The first column is the row's position, counted from 0, and not a field of the entry.
  for (uint32_t i = 0; i < n; i++)
    o.add("\n\t%u\t\t %u\t\t%u", i, unsigned(m.table[i].percent_full),
          unsigned(m.table[i].drop_prob));
}

void fabric_table(Out o, const char *mt, const cos_msg_fabric_table_update &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: action=%s table-entries=%u", mt, action(m.action),
        unsigned(m.table_entries));
  // With no entries the output ends after the type line, without a column heading.
  if (!m.table_entries) return;
  o.add("\n\tForwarding-class\tPriority");
  uint32_t n = std::min<uint32_t>(m.table_entries, std::size(m.table));
  for (uint32_t i = 0; i < n; i++)
    o.add("\n\t%u\t\t\t%u", unsigned(m.table[i].forwarding_class), unsigned(m.table[i].priority));
}

void fragmap_table(Out o, const char *mt, const cos_msg_fragmap_table_update &m, int32_t r) {
  if (r <= 0) return;
  // The table title is part of this first text and there is no early return for zero entries, so
  // an empty map still prints its title.
  o.add(" minor type=<%s>: action=%s table-id=%u entries=%u\n Fragmap Table", mt, action(m.action),
        unsigned(m.table_id), unsigned(m.entries));
  uint32_t n = std::min<uint32_t>(m.entries, std::size(m.table));
  // Rows label every value themselves, so no column heading has to be kept in line with them.
  for (uint32_t i = 0; i < n; i++) {
    const fragmap_table_info &e = m.table[i];
    o.add("\n\t fc=%u qnum=%u mlink-class-id=%u frag-thresh=%u drop-timeout=%u flag=%#x",
          unsigned(e.fc), unsigned(e.qnum), unsigned(e.mlink_class_id), unsigned(e.frag_thresh),
          unsigned(e.drop_timeout), unsigned(e.flag));
  }
}

void fragmap_bind(Out o, const char *mt, const cos_msg_fragmap_to_ifl &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: msg_action=%s ifl=%u table-id=%u", mt, action(m.msg_action), m.ifl,
        unsigned(m.table_id));
}

void rewrite_table(Out o, const char *mt, const cos_msg_rewrite_table &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: action=%s table-id=%u name %.*s type=%s entries=%u", mt,
        action(m.action), unsigned(m.table_id), STR_ARGS(text(m.name, m.name_len)),
        code_point(m.type), unsigned(m.entries));
  // This heading is printed for an empty table too, since only the loop depends on the count.
  o.add("\n\t forw-class \t <loss-priority, rw_enable, rw_bits>");
  uint32_t n = std::min<uint32_t>(m.entries, std::size(m.table));
  for (uint32_t i = 0; i < n; i++) {
    const cos_rewrite_table &e = m.table[i];
    o.add("\n\t %u \t\t ", unsigned(e.forw_class));
    // Each class holds one enable and one bit pattern for each of the loss priorities 0 to 3,
    // printed on a single row. Priority 2 with enable 1 and bits 0x2e gives <2, 0x1, 0x2e>; a zero
    // prints as plain 0, because %#x adds no prefix to it.
    for (int lp = 0; lp < 4; lp++)
      o.add("<%d, %#x, %#x>  ", lp, unsigned(e.rw_enable[lp]), unsigned(e.rw_bits[lp]));
  }
}

void rewrite_bind(Out o, const char *mt, const cos_msg_rewrite_table_assign &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: action=%s ifd=%u ifl=%u -> table-id=%u type=%s proto=%u "
        "cos-flags=%#x",
        mt, action(m.action), m.ifd, m.ifl, unsigned(m.table_id), code_point(m.type),
        unsigned(m.proto), unsigned(m.cos_flags));
}

void ifl_tcp(Out o, const char *mt, const cos_ifl_tcp_msg &m, int32_t r) {
  if (r <= 0) return;
  const cos_parent_info &p = m.parent;
  // Three parent types have an index to show here, one more than in iflset_binding: type 1 reads
  // the interface-set index. Any other type gives 0.
  uint32_t index = p.parent_type == 2   ? p.parent_index.ifd_index
                   : p.parent_type == 1 ? p.parent_index.iflset_index
                   : p.parent_type == 3 ? p.parent_index.ifl_index
                                        : 0;
  // This zeroed record stands in when no remaining entry was decoded, so the fields at the end of
  // the line print as zeros. It must be declared outside the choice below because rem may refer to
  // it for the rest of the function.
  tcp_remaining none{};
  // Only the first entry is shown, however many were decoded. Both the pointer and the count are
  // tested before element 0 is read.
  const tcp_remaining &rem = m.remaining && m.remaining_count ? m.remaining[0] : none;
  Texts t;
  // Overhead is handled in two ways: the interface's own byte count may fall back to a cell or
  // frame default through oh_bytes, while that of rem is only converted to signed, with its mode
  // taken from bit 0x800 of rem's flags and not of m's.
  o.add("minor type=<%s>: ifl %d, session id %" PRIu64 " : %" PRIu64
        " tcp id = %u smap id = %u stream %s parent-type %s parent-index %d shaping-rate %" PRIu64
        " adjust-srs (i:%u,%u) (o:%u,%u) (min:%" PRIu64 ") guaranteed-rate %" PRIu64
        " delay-buf %" PRIu64 " exc-rate %u %" PRIu64
        " exc-rate-high %s %u exc-rate-low %s %u flags %x parent list - count %d list : %s "
        "OH bytes %d OH mode %s level %d ppsrs %sremaining=(id:%d sh= %" PRIu64 " g= %" PRIu64
        " dbr= %" PRIu64 " smap= %dOH= %d mode= %s)",
        mt, int32_t(m.ifl), m.session_id_1, m.session_id_2, m.tcp_id, m.smap_id, stream(m.stream),
        parent_type(p.parent_type), int32_t(index), m.shaper.shaper.shaping_rate, m.adjust_srs_in_1,
        m.adjust_srs_in_2, m.adjust_srs_out_1, m.adjust_srs_out_2, m.adjust_srs_min,
        m.guaranteed_rate, m.delay_buf ? m.delay_buf : m.delay_buf_alt, unsigned(m.excess_type),
        m.excess_rate, excess_bw(m.excess_rate_high_type), m.excess_rate_high,
        excess_bw(m.excess_rate_low_type), m.excess_rate_low, m.flags, int(m.parents_count),
        rtslib_format_cos_parent_list(t.a, sizeof t.a, m.parents, m.parents_count),
        oh_bytes(m.oh_bytes, m.oh_bytes_cell, m.oh_bytes_frame, m.flags, 0x400),
        oh_mode(m.flags, 0x400), int(m.level),
        rtslib_format_cos_pps_rates(t.b, sizeof t.b, m.pps_rates, m.pps_rates_count), int(rem.id),
        rem.shaper.shaper.shaping_rate, rem.guaranteed_rate, rem.delay_buffer_rate,
        int32_t(rem.smap), int(int8_t(rem.oh_bytes)), oh_mode(rem.flags, 0x800));
}

void translation_table(Out o, const char *mt, const cos_translation_table_msg &m, int32_t r) {
  if (r <= 0) return;
  // Value 0 has a null slot in the name table, so it prints "Invalid" just like 7 and above.
  o.add(" minor type=<%s>: table type = %s, table id = %d", mt, translation(m.table_type),
        int32_t(m.table_id));
}

void translation_bind(Out o, const char *mt, const cos_translation_table_to_ifl_msg &m, int32_t r) {
  if (r <= 0) return;
  // One binding carries both a logical and a physical interface index, and both print signed, so
  // all bits set reads as -1.
  o.add(" minor type=<%s>: ifl = %d, ifd = %d table type = %s, table id = %d", mt, int32_t(m.ifl),
        int32_t(m.ifd), translation(m.table_type), int(m.table_id));
}

void fc_set_params(Out o, const char *mt, const cos_if_fc_set_params_msg &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: fc_set_table_id = %d, smap_id = %d,tcp id = %d", mt,
        int32_t(m.fc_set_table_id), int(m.smap_id), int(m.tcp_id));
}

void fc_set_table(Out o, const char *mt, const cos_msg_fc_set_table &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: fc_set_table_id = %d, fc_set_flags = %d ", mt, int(m.fc_set_table_id),
        int(m.fc_set_flags));
}

void host_outbound(Out o, const char *mt, const cos_msg_global_host_out_fc_table &m, int32_t r) {
  if (r <= 0) return;
  // The two switches become words, but the default value is printed even when default_802dot1p is
  // FALSE, so the number alone does not show that it is in force.
  o.add("minor type=<%s>: host_out_id %u fc %u queue %u rewrite_802dot1p %s default_802dot1p "
        "%s default_802dot1p_val 0x%x",
        mt, m.host_out_id, unsigned(m.fc), unsigned(m.queue),
        two(m.rewrite_802dot1p, "FALSE", "TRUE"), two(m.default_802dot1p, "FALSE", "TRUE"),
        unsigned(m.default_802dot1p_val));
}

void fragmap_in_use(Out o, const char *mt, const cos_fragmap_oiu &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: name=%.*s table-id=%u", mt, STR_ARGS(text(m.name, m.name_len)),
        unsigned(m.table_id));
}

void tcm_table(Out o, const char *mt, const cos_msg_tcm_table_msg &m, int32_t r) {
  // The result guards this line alone; the table below is printed whenever num_entries is nonzero,
  // as in classifier_table.
  if (r > 0)
    o.add(" minor type=<%s>: table id = %d, type = %s, num entries = %d, ", mt, int(m.table_id),
          tcm_type(m.type), int(m.num_entries));
  if (!m.num_entries) return;
  o.add("\n\tCode-point\tTraffic-class");
  o.add("\n\t-------------------------------");
  uint32_t n = std::min<uint32_t>(m.num_entries, std::size(m.table));
  // The class is looked up by name, so 1 to 3 print as words and anything else as "invalid", and a
  // bad value cannot index past the name table.
  for (uint32_t i = 0; i < n; i++)
    o.add("\n\t%u\t\t%s", unsigned(m.table[i].code_point), traffic_class(m.table[i].traffic_class));
  // The closing rule is reached only after the entry check above, so an empty table prints neither
  // rule.
  o.add("\n\t-------------------------------");
}

void tcm_bind(Out o, const char *mt, const cos_msg_tcm_to_ifd &m, int32_t r) {
  if (r <= 0) return;
  o.add(" minor type=<%s>: ifd = %d, table id = %d, type = %s, cos_flags 0x%x", mt, int(m.ifd),
        int(m.table_id), tcm_type(m.type), unsigned(m.cos_flags));
}

void policy_map(Out o, const char *mt, const cos_msg_pm_table_msg &m, int32_t r) {
  if (r > 0)
    o.add(" Minor Type <%s>: ID[%u], Name[%.*s] No. of Entries[%u]", mt, unsigned(m.id),
          STR_ARGS(text(m.name, m.name_len)), unsigned(m.no_of_entries));
  if (!m.no_of_entries) return;
  o.add("\n\tCode-point\t\t   Type (Option)");
  o.add("\n\t---------------------------------------------------");
  // Entries sit in a separately decoded array here, unlike in tcm_table, so the limit is
  // entry_list_count and a null pointer means no rows.
  uint32_t n = std::min<uint32_t>(m.no_of_entries, m.entry_list ? m.entry_list_count : 0);
  for (uint32_t i = 0; i < n; i++) {
    const pm_table_entry &e = m.entry_list[i];
    // The type is right-aligned in 27 columns to fall under the heading. Code point 46 with type 2
    // prints 46 in four columns, then DSCP padded on the left.
    o.add("\n\t%4u%27s %s", unsigned(e.code_point), pm_type(e.type), pm_option(e.option));
  }
  o.add("\n\t---------------------------------------------------");
}

void policy_map_bind(Out o, const char *mt, const cos_msg_pm_to_ifl_bind &m, int32_t r) {
  if (r <= 0) return;
  o.add(" Minor Type <%s>: ID[%u], Name[%.*s], IFL-Index[%u], Flags[0x%x]", mt, unsigned(m.id),
        STR_ARGS(text(m.name, m.name_len)), m.ifl_index, unsigned(m.flags));
}

// ---- the minor-type table ----

using Render = int32_t (*)(Out, const char *, View);

// The decoder is a template argument of render, so each record type gets its own instance with the
// plain Render signature, and the rows of kMinors need no casts.
template <typename T, typename M>
using Decoder = int32_t (*)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *);
template <typename T, typename M> using Releaser = void (*)(T *, M *, idl_free_fn, void *);

// Decode, print whatever the result, release: the decoder's result, or
// IDL_ERR_ALLOC when the record itself could not be had.
template <typename T, typename M, Decoder<T, M> Dec, Releaser<T, M> Rel,
          void (*Print)(Out, const char *, const T &, int32_t)>
int32_t render(Out o, const char *mt, View blob) {
  // The record is valid only while the lambda runs, so a printer must write its text at once and
  // keep no pointer into rec.
  return gencfg_decode(blob, Dec, Rel, [&](const T &rec, int32_t r) { Print(o, mt, rec, r); });
}

struct Minor {
  // This is compared with the message's minor_type as it stands and also forms the link to the
  // type's name, which is looked up separately by the same number.
  uint16_t minor;
  Render render;
};

// The record name is pasted into its mask, decoder and releaser names: cos_fragmap_oiu gives
// cos_fragmap_oiu_mask, tlv_decode_cos_fragmap_oiu_0 and tlv_release_cos_fragmap_oiu_0. A printer
// that takes another record type does not compile.
#define COS_MINOR(n, T, print)                                                                     \
  Minor {                                                                                          \
    n, render<T, T##_mask, tlv_decode_##T##_0, tlv_release_##T##_0, print>                         \
  }
// A new minor type needs a printer and one row here. Numbers must be unique, as the search does
// not stop at its first match: a duplicate would print twice and its last row would decide the
// result. Minor 2 has no row because it is read without a decoder.
const Minor kMinors[] = {
    COS_MINOR(0, cos_scheduler_map_def, scheduler_map),
    COS_MINOR(1, cos_l2tp_tc_profile_map, l2tp_session),
    COS_MINOR(3, cos_iflset_tc_profile_map, iflset_binding),
    COS_MINOR(4, cos_msg_global_table, global_table),
    COS_MINOR(5, cos_msg_class_table_update, classifier_table),
    COS_MINOR(6, cos_msg_class_to_ifl, classifier_bind),
    COS_MINOR(7, cos_msg_fixed_class, fixed_class),
    COS_MINOR(8, cos_sched_policy_msg_inline, sched_policy_inline),
    COS_MINOR(9, cos_red_drop_profile_msg, red_profile),
    COS_MINOR(11, cos_msg_fabric_table_update, fabric_table),
    COS_MINOR(12, cos_msg_fragmap_table_update, fragmap_table),
    COS_MINOR(13, cos_msg_fragmap_to_ifl, fragmap_bind),
    COS_MINOR(14, cos_msg_rewrite_table, rewrite_table),
    COS_MINOR(15, cos_msg_rewrite_table_assign, rewrite_bind),
    COS_MINOR(16, cos_ifl_tcp_msg, ifl_tcp),
    COS_MINOR(17, cos_translation_table_msg, translation_table),
    COS_MINOR(18, cos_translation_table_to_ifl_msg, translation_bind),
    COS_MINOR(21, cos_if_fc_set_params_msg, fc_set_params),
    COS_MINOR(22, cos_msg_fc_set_table, fc_set_table),
    COS_MINOR(28, cos_msg_global_host_out_fc_table, host_outbound),
    COS_MINOR(33, cos_fragmap_oiu, fragmap_in_use),
    COS_MINOR(34, cos_msg_tcm_table_msg, tcm_table),
    COS_MINOR(35, cos_msg_tcm_to_ifd, tcm_bind),
    COS_MINOR(37, cos_msg_pm_table_msg, policy_map),
    COS_MINOR(38, cos_msg_pm_to_ifl_bind, policy_map_bind),
};
#undef COS_MINOR

} // namespace

extern "C" void rtslib_gencfg_format_cos(const void *msg, char **cursor, int32_t *remaining) {
  // With a null argument nothing is written, and the caller's cursor and count stay as they were.
  if (!msg || !cursor || !remaining) return;
  const auto *m = static_cast<const gencfg_msg *>(msg);
  // The cursor object holds the caller's own pointers, so it can be passed by value to the
  // printers and every copy still works on the same position and remaining space.
  Out o{cursor, remaining};
  const char *mt = rtslib_format_cos_type(m->minor_type);
  // Zero stands for nothing rendered, and it stays so for minor 2 and for numbers without a row.
  int32_t r = 0;
  if (m->minor_type == 2) {
    l2tp_nack(o, gencfg_blob(m));
  } else {
    for (const Minor &row : kMinors)
      if (row.minor == m->minor_type) r = row.render(o, mt, gencfg_blob(m));
  }
  // This gives each message at least its type. It is the whole output for an unlisted minor type,
  // follows the text of l2tp_nack for minor 2, and replaces the line that printers withhold when
  // decoding fails.
  if (r <= 0) o.add(" minor type=<%s>", mt);
}
