// The class-of-service renderer over decoded gencfg_msg records: the text of
// every rendered minor type, the fallback line, partial decodes, count fields
// beyond what a record holds, storage given back on every path, and blobs cut
// at every length.
#include "gencfg_decode.h"

#include <quarn/rts_format_gencfg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Turns pairs of hex digits into bytes, skipping spaces: "0001 0a" gives the three bytes 0, 1 and
// 10. The digits are gathered first, so a space may even split a pair. Anything else that is not a
// hex digit reaches std::stoi, which throws when a pair does not start with a number.
std::string unhex(const char *h) {
  std::string digits, out;
  for (const char *p = h; *p; p++)
    if (*p != ' ') digits += *p;
  // An odd digit count is reported but does not stop the function, since gtest's ASSERT macros
  // need a void function. The loop below then drops the unpaired last digit.
  EXPECT_EQ(digits.size() % 2, 0u) << h;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The TLV16 encoding of a record, every field present.
template <typename T, typename M>
std::string enc(uint32_t (*f)(const T *, const M *, uint8_t *, uint32_t), const T &rec) {
  // The encoder runs twice: with no buffer and size 0 its result is taken as the length, then the
  // second run fills a string of that length. Both runs must see the same rec, or length and
  // content part ways.
  std::string s(f(&rec, nullptr, nullptr, 0), '\0');
  f(&rec, nullptr, reinterpret_cast<uint8_t *>(s.data()), uint32_t(s.size()));
  return s;
}
// Pastes the record type into the encoder's name, so ENC(cos_scheduler_map_def, m) calls
// tlv_encode_cos_scheduler_map_def_0. The template arguments of enc follow from that function's
// signature, and a record of another type does not compile.
#define ENC(T, rec) enc(tlv_encode_##T##_0, rec)

// Every block the renderer takes goes through here: counted, and the n-th
// request can be made to fail.
struct Heap {
  // Static, because take and give are plain callbacks that leave their context argument alone. Two
  // Heap objects alive at once would therefore share and reset the same counters. A fail_at of -1
  // matches no request, as calls counts up from 0.
  static inline long live = 0, calls = 0, fail_at = -1;
  // Resets the counters as well as installing the callbacks, so blocks or a fail_at left by an
  // earlier test cannot leak into this one's checks.
  Heap() {
    live = calls = 0;
    fail_at = -1;
    quarn::rtsfmt::gencfg_set_allocator(take, give);
  }
  // Withdraws the callbacks when the test body ends, however it ends, so later code does not go
  // through these counters.
  ~Heap() { quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr); }
  static void *take(uint32_t n, void *) {
    // The comparison uses the count before the increment, so fail_at is zero-based: 2 fails the
    // third request. Later requests succeed again, which tests the cleanup after one failure in
    // the middle. A refused request adds to calls but not to live.
    if (calls++ == fail_at) return nullptr;
    live++;
    // malloc(0) may return null, which the renderer could not tell from a refused request, so at
    // least one byte is asked for.
    return malloc(n ? n : 1);
  }
  static void give(void *p, void *) {
    // Releasing null is allowed, as with free, and must not lower the count. Otherwise it would
    // hide a block that was really left behind.
    if (p) live--;
    free(p);
  }
};

// Renders blob as minor type minor into room bytes; the blob sits in a block
// of exactly its size so that ASan sees any read past it.
std::string render(uint16_t minor, const std::string &blob, int32_t room = 8192) {
  gencfg_msg m{};
  m.major_type = 8;
  m.minor_type = minor;
  // An empty blob is passed as a null pointer with length 0, which is also what the cases with ""
  // and the cut at length 0 exercise.
  uint8_t *b = blob.empty() ? nullptr : static_cast<uint8_t *>(malloc(blob.size()));
  if (b) memcpy(b, blob.data(), blob.size());
  m.blob = b;
  m.blob_len = uint32_t(blob.size());
  std::vector<char> buf(size_t(room), '\0');
  // The renderer gets the cursor and the remaining room by address and may move both. These are
  // local copies whose final values are dropped; the text is read from the start of buf.
  char *cur = buf.data();
  int32_t rem = room;
  rtslib_gencfg_format_cos(&m, &cur, &rem);
  free(b);
  // strnlen keeps the read inside buf even if no terminator was written. The result then has
  // exactly room characters, which is how EveryRoom can notice a missing terminator.
  return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

// Points p at the characters of s without copying them, so s must live until the record has been
// encoded; the callers pass literals. The cast only satisfies the field's type, and writing
// through p would be undefined for a literal. The length leaves out the terminating zero.
void set_name(uint8_t *&p, uint32_t &n, const char *s) {
  p = reinterpret_cast<uint8_t *>(const_cast<char *>(s));
  n = uint32_t(strlen(s));
}

// One rendering: a label that goes into the test name, the minor type, the blob, and the complete
// text expected in a roomy buffer. Text compares with want, while AllocationFailures and Cuts use
// just the minor type and the blob.
struct Case {
  const char *what;
  uint16_t minor;
  std::string blob;
  std::string want;
};

// The three heading lines of the inline scheduler policy, shared by the short and long cases
// because the table below the node line is the same in both.
const std::string kHead = "\npri  tx-rate  shaping-  shaping-  excess-  excess exc- avg  \n"
                          "                rate    burst By    rate    type  pri  const\n"
                          "--- --------- --------- -------- --------- ------ ---- -----\n";
// The text of a queue scheduler in which only the id is set. It starts with a newline and ends
// without one, so copies can be joined directly. Both rates show as 0% because an absolute rate of
// 0 gives way to the percentage. It is 189 characters long, which the truncation test relies on.
const std::string kQueue7 = "\n  id=7 sh-rt=0% sr-bu=0 tx-rt=0% buf-size=0\n"
                            "    bytes=0 trf-chnk=[0-0] bytes-pri=0\n"
                            "    qnum=0 fwd-cl-id=0 sh-type=0 exact=0\n"
                            "    excess [type 0 rt 0 pri 0] adj=0 min=0\n"
                            "    config_bitmap=0x0";
// A scheduler map with num_queues 3 and three queue schedulers of id 7.
const char *kSchedMap3 = "00010004000000010002000200030000000400080005000400000007"
                         "000400080005000400000007000400080005000400000007";
// Stands both under the column heading and after the last row, so pm_table uses it twice.
const std::string kPmRule = "\n\t---------------------------------------------------";
const std::string kPmRow = "\n\t  10                       DSCP (proto-ip)";
// States five entries but carries three, so the expected text shows "No. of Entries[5]" above just
// three rows. EveryRoom uses it too, as a text with a name, a heading and several rows to cut
// through.
const char *kPolicyMap = "000100020001000000020004706d3100000400020005000000060018000100010200"
                         "0000000200010a0000000003000101000000000600180001000102000000000200010a"
                         "0000000003000101000000000600180001000102000000000200010a00000000030001"
                         "01000000";

// ---- blobs built from records ----

std::string sched_map() {
  cos_sched_policy_def q[2]{};
  q[0].id = 1;
  q[0].sh_type = 1;
  // Needs more than 32 bits (2^32 is 4294967296), so a rate narrowed on the way to the text would
  // show up as a different number.
  q[0].shaping_rate = 5000000000ull;
  // Set together with the absolute rate to prove which one wins: the expected text has
  // sh-rt=5000000000 and no 9%. The same goes for tx_rate_pct below, while the second queue has
  // percentages alone and prints 40% and 30%.
  q[0].shaping_rate_pct = 9;
  q[0].shaping_burst = 4000;
  q[0].tx_rate = 100;
  q[0].tx_rate_pct = 9;
  q[0].buf_size = 50;
  q[0].bytes = 1;
  q[0].traffic_chunk_low = 2;
  q[0].traffic_chunk_high = 3;
  q[0].bytes_pri = 4;
  q[0].qnum = 5;
  q[0].fwd_cl_id = 6;
  q[0].exact = 1;
  q[0].excess_type = 2;
  q[0].excess_rate = 7;
  q[0].excess_priority = 8;
  q[0].adj = 9;
  q[0].adj_min = 10;
  q[0].config_bitmap = 0xab;
  q[1].id = 2;
  q[1].shaping_rate_pct = 40;
  q[1].tx_rate_pct = 30;
  cos_scheduler_map_def m{};
  m.sched_map_id = 4;
  m.num_queues = 2;
  // Points at the local array q, so the record has to be encoded before this function returns;
  // what leaves it is a string of bytes. The count of elements is separate from num_queues, which
  // merely states a number.
  m.queue_schedulers = q;
  m.queue_schedulers_count = 2;
  return ENC(cos_scheduler_map_def, m);
}

// The fields get different values, mostly counting up, so that two fields swapped in the renderer
// or the decoder change the text.
std::string l2tp_session() {
  cos_l2tp_tc_profile_map m{};
  m.ifd = 1;
  m.ifl = 2;
  m.key.session_id = 3;
  m.key.tunnel_id = 4;
  m.remote_session = 5;
  m.remote_tunnel = 6;
  m.smap = 7;
  m.shaping_rate = 8;
  m.guaranteed_rate = 9;
  // This is 2^64 - 10, which the text must show as -10: the renderer prints the unsigned field as
  // a signed number.
  m.delay_buffer = 0xFFFFFFFFFFFFFFF6ull;
  m.sin_len = 16;
  m.sin_family = 2;
  m.sin_port = 1701;
  m.sin_addr = 0x7f000001;
  // Eight letters without a terminator, and the expected text goes straight on with a comma after
  // them, so printing must be bounded by length. The source address has just two letters, where
  // the zero bytes left by the initialiser end the text.
  memcpy(m.sin_zero, "abcdefgh", 8);
  m.src_sin_len = 16;
  m.src_sin_family = 2;
  m.src_sin_port = 1702;
  m.src_sin_addr = 0x7f000002;
  memcpy(m.src_sin_zero, "xy", 2);
  m.encap_overhead = 12;
  m.cos_flags = 3;
  return ENC(cos_l2tp_tc_profile_map, m);
}

std::string iflset() {
  cos_pps_rate_s rates[2]{};
  rates[0].rate = 100;
  // The priority picks the label in the text: rates[0] keeps priority 0 and prints as gh:100, this
  // one as gm:200.
  rates[1].priority = 1;
  rates[1].rate = 200;
  cos_parent parents[1]{};
  parents[0].index = 4;
  cos_iflset_tc_profile_map m{};
  m.ifd = 5;
  m.parent.parent_type = 2;
  m.parent.parent_index.ifd_index = 7;
  // A decoy: with parent_type 2 the text must take ifd_index and show parent-index=7, so a 99
  // there would mean the wrong index was read.
  m.parent.parent_index.ifl_index = 99;
  m.iflset = 9;
  m.type = 1;
  m.sched_smap_id = 3;
  m.shaper_spec_type = 1;
  m.shaping_rate = 1000;
  m.guaranteed_rate = 500;
  m.delay_buffer = 20;
  m.adjust_srs_in_1 = 1;
  m.adjust_srs_in_2 = 2;
  m.adjust_srs_out_1 = 3;
  m.adjust_srs_out_2 = 4;
  m.adjust_srs_min = 6;
  m.internal_node = 1;
  m.exc_bw_type = 2;
  m.exc_bw_rate = 50;
  m.exc_bw_high_type = 2;
  m.exc_bw_high_rate = 10;
  // Beyond the named types, so it must print as "unknown". The high type 2 prints as "percent",
  // whereas exc_bw_type is printed as the bare number 2.
  m.exc_bw_low_type = 9;
  m.exc_bw_low_rate = 11;
  m.remaining_1 = 1;
  m.remaining_2 = 2;
  m.remaining_3 = 3;
  m.flags = 0x460;
  // Printed as a signed byte: 252 - 256 = -4. With these flags the text takes the cell value here
  // and the frame value for the remaining bytes, so 8 and 44 must not appear. sched_inline has the
  // opposite pairing.
  m.oh_bytes_cell = 0xFC;
  m.oh_bytes_frame = 8;
  m.oh_rem_bytes = 3;
  m.oh_rem_bytes_cell = 44;
  m.pps_rates = rates;
  m.pps_rates_count = 2;
  m.parents = parents;
  m.parents_count = 1;
  m.scale_factor = 2;
  return ENC(cos_iflset_tc_profile_map, m);
}

std::string global(uint32_t action, uint32_t forw_classes) {
  cos_msg_global_table m{};
  m.action = action;
  m.forw_classes = forw_classes;
  m.plp_copy = 1;
  m.tri_color = 3;
  m.strict_prio_sched = 1;
  m.rate_limit_burst = 5;
  m.cos_msg_global_flag = 0x1f;
  // Fills all 16 entries whatever forw_classes says, so that the stated count alone decides how
  // many rows are printed, up to the size of the table.
  for (uint32_t i = 0; i < 16; i++) {
    m.table[i].forw_class_id = i + 2;
    m.table[i].queue = 3;
    m.table[i].restricted_queue = 4;
    // Just entry 0 is premium, and just entry 1 has a high SPU priority. The two expected rows
    // thus show both names of each column: "premium low" and "normal high".
    m.table[i].policing_priority = i == 0;
    m.table[i].spu_priority = i == 1 ? 7 : 0;
  }
  return ENC(cos_msg_global_table, m);
}

// Fills the whole table of 64 and lets num_entries state any count, so 2 prints two rows and 70
// must stop at 64. Entry i holds i + 2, 10 + i and i & 1, which makes entry 1 the row 3, 11, 1. A
// null name leaves the field unset and prints as "null".
std::string classifier(uint16_t num_entries, const char *name) {
  cos_msg_class_table_update m{};
  m.table_id = 1;
  m.type = 1;
  m.num_entries = num_entries;
  for (uint32_t i = 0; i < 64; i++)
    m.table[i] = {uint16_t(i + 2), uint8_t(10 + i), uint8_t(i & 1)};
  if (name) set_name(m.name, m.name_len, name);
  return ENC(cos_msg_class_table_update, m);
}

// The interface index chooses the layout. 5 gives the short line, with the parent; 0xFFFFFFFF
// prints as -1 and gives the long line, without the parent but with the remaining ids, packet
// rates, overhead and scale. The record is otherwise identical, so the short case also proves that
// those extras are left out.
std::string sched_inline(uint32_t ifl) {
  sched_policy q[1]{};
  q[0].policy.priority = 1;
  q[0].policy.tx_rate = 50;
  q[0].policy.shaping_rate = 100;
  q[0].policy.shaping_type = 2;
  q[0].shaping_burst = 12;
  q[0].excess.excess_rate = 3;
  q[0].excess.excess_type = 1;
  q[0].excess.excess_priority = 2;
  q[0].avg_const = 5;
  cos_pps_rate_s rates[1]{};
  rates[0].rate = 100;
  cos_sched_policy_msg_inline m{};
  // An alias into m, so what is set through n below is part of the record that gets encoded.
  cos_sched_policy_node_params_idr &n = m.node_params.node;
  n.ifd = 2;
  n.ifl = ifl;
  n.num_queues = 1;
  n.stream = 3;
  n.sched_smap_id = 4;
  n.guaranteed_rate = 100;
  n.delay_buf_alt = 77;
  n.excess_type = 2;
  n.excess_rate = 9;
  n.cos_flags = 0x10;
  n.remaining_1 = 1;
  n.remaining_2 = 2;
  n.remaining_3 = 3;
  m.shaper.shaper.shaping_rate = 1000;
  m.parent.parent_type = 1;
  m.parent.parent_index.iflset_index = 6;
  m.policies = q;
  m.policies_count = 1;
  m.pps_rates = rates;
  m.pps_rates_count = 1;
  m.remaining_id = 3;
  m.flags = 0x800;
  m.oh_bytes_frame = 4;
  m.oh_bytes_cell = 5;
  // Printed as a signed byte: 246 - 256 = -10. The flags above select the cell value for the
  // remaining bytes and the frame value for the others, hence 4 and -10 in the text and neither 5
  // nor 7.
  m.oh_rem_bytes_cell = 0xF6;
  m.oh_rem_bytes_frame = 7;
  m.scale = 2;
  m.scale_flags = 1;
  return ENC(cos_sched_policy_msg_inline, m);
}

// The entries run in steps of 20 and wrap at 256 in their uint8_t fields: entry 12 holds 250 and
// 4. That does no harm, because the case with 200 entries merely counts rows, and the exact text
// uses entries 0 and 1.
std::string red(uint16_t num_entries) {
  cos_red_drop_profile_msg m{};
  m.profile_id = 1;
  m.num_entries = num_entries;
  for (uint32_t i = 0; i < 64; i++)
    m.table[i] = {uint8_t(10 + 20 * i), uint8_t(20 + 20 * i)};
  set_name(m.name, m.name_len, "red1");
  return ENC(cos_red_drop_profile_msg, m);
}

// Even entries get priority 1 and odd ones 0, so neighbouring rows differ: 5 with 1, then 6 with
// 0.
std::string fabric(uint16_t entries) {
  cos_msg_fabric_table_update m{};
  m.table_entries = entries;
  for (uint32_t i = 0; i < 16; i++)
    m.table[i] = {uint16_t(5 + i), uint8_t(i & 1 ? 0 : 1)};
  return ENC(cos_msg_fabric_table_update, m);
}

std::string fragmap() {
  cos_msg_fragmap_table_update m{};
  m.action = 1;
  m.table_id = 2;
  m.entries = 2;
  // Initialised by position, and the text does not follow that order: the third value prints as
  // frag-thresh=3, after the fourth as mlink-class-id=4. Reordering the struct would change the
  // expected line.
  m.table[0] = {1, 2, 3, 4, 5, 0x10, {}};
  m.table[1].fc = 9;
  return ENC(cos_msg_fragmap_table_update, m);
}

std::string rewrite(uint16_t entries) {
  cos_msg_rewrite_table m{};
  m.table_id = 4;
  m.type = 2;
  m.entries = entries;
  for (uint32_t i = 0; i < 16; i++)
    m.table[i].forw_class = uint16_t(i + 1);
  // Replaces the entry the loop has just written, keeping forwarding class 1. The first list holds
  // the enable flags and the second the bits, by loss priority, giving <0, 0x1, 0x5> and <2, 0x1,
  // 0x7>. Zeros print without the 0x, as the second row shows throughout.
  m.table[0] = {1, {1, 0, 1, 0}, {5, 0, 7, 0}};
  return ENC(cos_msg_rewrite_table, m);
}

std::string ifl_tcp(bool with_remaining) {
  cos_parent parents[2]{};
  parents[0].index = 21;
  parents[1].index = 22;
  tcp_remaining rem[1]{};
  rem[0].id = 1;
  rem[0].shaper.shaper.shaping_rate = 600;
  rem[0].guaranteed_rate = 700;
  rem[0].delay_buffer_rate = 800;
  rem[0].smap = 9;
  // Printed as a signed byte: 254 - 256 = -2.
  rem[0].oh_bytes = 0xFE;
  rem[0].flags = 0x800;
  cos_ifl_tcp_msg m{};
  m.ifl = 7;
  m.session_id_1 = 1;
  m.session_id_2 = 2;
  m.tcp_id = 3;
  m.smap_id = 4;
  m.stream = 1;
  m.parent.parent_type = 3;
  m.parent.parent_index.ifl_index = 8;
  m.shaper.shaper.shaping_rate = 500;
  m.adjust_srs_in_1 = 1;
  m.adjust_srs_in_2 = 2;
  m.adjust_srs_out_1 = 3;
  m.adjust_srs_out_2 = 4;
  m.adjust_srs_min = 5;
  m.guaranteed_rate = 6;
  m.delay_buf_alt = 9;
  m.excess_type = 1;
  m.excess_rate = 10;
  m.excess_rate_high_type = 1;
  m.excess_rate_high = 11;
  m.excess_rate_low_type = 3;
  m.excess_rate_low = 12;
  m.flags = 0x400;
  m.parents = parents;
  m.parents_count = 2;
  m.oh_bytes_cell = 3;
  m.oh_bytes_frame = 4;
  m.level = 2;
  // Without the element the renderer still prints the "remaining" section, with zeros and mode
  // Frame. The two cases therefore share everything up to that section.
  if (with_remaining) {
    m.remaining = rem;
    m.remaining_count = 1;
  }
  return ENC(cos_ifl_tcp_msg, m);
}

std::string tcm(uint16_t num_entries) {
  cos_msg_tcm_table_msg m{};
  m.table_id = 1;
  m.type = 2;
  m.num_entries = num_entries;
  // Traffic class 1 prints as "real-time", and 7 in the next entry has no name and prints as
  // "invalid". Code point 46 comes first, so the rows are expected in stored order, not sorted.
  m.table[0] = {46, 1};
  m.table[1] = {0, 7};
  return ENC(cos_msg_tcm_table_msg, m);
}

template <typename T, typename M>
std::string one(uint32_t (*f)(const T *, const M *, uint8_t *, uint32_t), void (*fill)(T &)) {
  T m{};
  fill(m);
  return enc(f, m);
}

// Heading of the policy-map table with three rows of type 2, code point 10.
std::string pm_table(const std::string &head) {
  // The number of rows is fixed at three, matching the elements in kPolicyMap rather than the five
  // it states.
  return head + "\n\tCode-point\t\t   Type (Option)" + kPmRule + kPmRow + kPmRow + kPmRow + kPmRule;
}

// The wanted texts take three forms: a full rendering, the fallback line alone, or table rows from
// a partial decode followed by the fallback line. In the last form the rows come from fields
// decoded before the failure: a classifier that got as far as num_entries 2 prints two rows of
// zeros. A case added here runs through all three CosRender tests, and a newly decoded minor type
// must also enter kDecoded.
std::vector<Case> cases() {
  return {
      // fallback only: minor types without a rendering, and past the table
      {"test message", 10, unhex("0001000200010000"), " minor type=<test message>"},
      {"no rendering", 19, unhex("0001000200010000"), " minor type=<COS_IF_FC_TABLE_UPDATE>"},
      {"no rendering", 36, "", " minor type=<ifl ownership request>"},
      {"above the table", 39, unhex("0001000200010000"), " minor type=<COS FC in use>"},
      {"past the names", 46, unhex("0001000200010000"), " minor type=<Invalid message type>"},
      {"empty blob", 5, "", " minor type=<classifier table update>"},

      // 0: scheduler map
      {"scheduler map of three id 7", 0, unhex(kSchedMap3),
       " minor type=<Scheduler map definition>: sched-map-id=1, num-queues = 3\n"
       "queue schedulers:" +
           kQueue7 + kQueue7 + kQueue7},
      {"absolute and percent rates", 0, sched_map(),
       " minor type=<Scheduler map definition>: sched-map-id=4, num-queues = 2\n"
       "queue schedulers:\n"
       "  id=1 sh-rt=5000000000 sr-bu=4000 tx-rt=100 buf-size=50\n"
       "    bytes=1 trf-chnk=[2-3] bytes-pri=4\n"
       "    qnum=5 fwd-cl-id=6 sh-type=1 exact=1\n"
       "    excess [type 2 rt 7 pri 8] adj=9 min=10\n"
       "    config_bitmap=0xab\n"
       "  id=2 sh-rt=40% sr-bu=0 tx-rt=30% buf-size=0\n"
       "    bytes=0 trf-chnk=[0-0] bytes-pri=0\n"
       "    qnum=0 fwd-cl-id=0 sh-type=0 exact=0\n"
       "    excess [type 0 rt 0 pri 0] adj=0 min=0\n"
       "    config_bitmap=0x0"},
      {"num_queues above the schedulers held", 0, unhex("000200020005000000040008000500040000000b"),
       " minor type=<Scheduler map definition>: sched-map-id=0, num-queues = 5\n"
       "queue schedulers:\n"
       "  id=11 sh-rt=0% sr-bu=0 tx-rt=0% buf-size=0\n"
       "    bytes=0 trf-chnk=[0-0] bytes-pri=0\n"
       "    qnum=0 fwd-cl-id=0 sh-type=0 exact=0\n"
       "    excess [type 0 rt 0 pri 0] adj=0 min=0\n"
       "    config_bitmap=0x0"},

      // 1: L2TP session binding, no minor-type prefix; u64 rates signed as sent
      {"l2tp session", 1, l2tp_session(),
       "ifd=1, ifl=2 session=3 tunnel=4, remote-session=5, remote-tunnel=6, smap=7 "
       "shaping-rate=8, guaranteed-rate=9, delay-buffer=-10, sin:: length=16, family=2, "
       "port=1701, addr=0x7f000001, zero=abcdefgh, src sin:: length=16, family=2, port=1702, "
       "addr=0x7f000002, zero=xy, encap overhead=12, cos flags=0x3"},

      // 2: read from the blob in host order, then the fallback line
      {"l2tp nack", 2, unhex("03000400090000000500"),
       "ifl 9 Tunnel group idx 5 local tunnel id 3 local session id 4 minor type=<l2tp nack>"},
      {"l2tp nack, short blob", 2, unhex("030004000900"),
       "ifl 0 Tunnel group idx 0 local tunnel id 3 local session id 4 minor type=<l2tp nack>"},

      // 3: interface-set binding, two pieces
      {"iflset binding", 3, iflset(),
       " minor type=<Ifset tcp binding>: ifd=5, parent-type=physical interface, parent-index=7 "
       "iflset=9, type=INPUT, sched-smap-id=3, shaper-spec-type=1, shaping-rate=1000, "
       "guaranteed_rate=500, delay_buffer=20, adjust-srs=(i:1,2) (o:3,4) (min:6), "
       "internal_node=1, exc_bw_type=2, exc_bw_rate=50, exc_bw_high_type=percent, "
       "exc_bw_high_rate=10, exc_bw_low_type=unknown, exc_bw_low_rate=11, remaining=(1,2,3), "
       "flags=0x460 (rem,level-2), ppsrs=(gh:100,gm:200),OH bytes=-4, OH mode=Cell, OH "
       "rem_bytes=3, OH rem_mode=Frame, parent list count=1, scale factor=2"},

      // 4: global table; a u32 action is named by its low 16 bits
      {"global table", 4, global(0x10002, 2),
       " minor type=<Global message>: action=change forw-classes=2 plp-copy=enabled "
       "plp-copy-all=disabled tri-color=enabled strict-prio-sched=strict rate-limit-burst=5 "
       "cos_msg_global_flag = 1f\n\tForw-class-id\tQueue\tRestricted Queue\tPolicing "
       "Priority\tSPU Priority\n\t2\t\t3\t\t4\t\tpremium\t\tlow\n\t3\t\t3\t\t4\t\tnormal\t\thigh"},
      {"global table, no classes", 4, global(7, 0),
       " minor type=<Global message>: action=illegal forw-classes=0 plp-copy=enabled "
       "plp-copy-all=disabled tri-color=enabled strict-prio-sched=strict rate-limit-burst=5 "
       "cos_msg_global_flag = 1f"},

      // 5: classifier table
      {"classifier table", 5, classifier(2, "abc"),
       " minor type=<classifier table update>: table id = 1, name abc, type = DSCP, num "
       "entries = 2, \n\tForw-class\tCode-bit-point\tPLP\n\t2\t\t10\t\t0\n\t3\t\t11\t\t1"},
      {"classifier without a name", 5, classifier(0, nullptr),
       " minor type=<classifier table update>: table id = 1, name null, type = DSCP, num "
       "entries = 0, "},
      {"classifier name ends at its zero byte", 5,
       unhex("0004000200000000"
             "00080005"
             "6162006364"
             "000000"),
       " minor type=<classifier table update>: table id = 0, name ab, type = unknown, num "
       "entries = 0, "},
      {"classifier decode fails after num_entries", 5,
       unhex("000100020001000000040002000200000005000101000000"),
       "\n\tForw-class\tCode-bit-point\tPLP\n\t0\t\t0\t\t0\n\t0\t\t0\t\t0 minor "
       "type=<classifier table update>"},

      // 6, 7
      {"classifier to ifl", 6,
       unhex("0001000400000009000200020008000000030002000300000004000200100000"),
       " minor type=<classifier to ifl>: ifl = 9, table type = DSCP IPv6, table id = 3, "
       "cos_flags 0x10"},
      {"fixed classification", 7, unhex("000100040000000900020002000200000003000200010000"),
       " minor-type=<fixed classification>: action=delete ifl=9 queue=2 "},

      // 8: inline scheduler policy, short and long node lines
      {"sched policy, short line", 8, sched_inline(5),
       " minor type=<policy inline>: ifd 2, ifl 5, num queues 1, stream INPUT parent-type "
       "interface-set parent-index 6 sched-smap-id 4 shaping-rate 1000 guaranteed-rate 100 "
       "delay-buf 77 excess-type 2 excess-rate 9 cos flags 0x10" +
           kHead + "  1        50         0       12         3      1    2     5\n"},
      {"sched policy, long line", 8, sched_inline(0xFFFFFFFFu),
       " minor type=<policy inline>: ifd 2, ifl -1, num queues 1 stream INPUT sched-smap-id 4 "
       "shaping-rate 1000 guaranteed-rate 100 delay-buf 77 remaining=(id:3 - 1,2,3)  "
       "excess-rate 2 9 ppsrs=(gh:100) ppsrs-rem= OH bytes=4, OH mode=Frame OH rem_bytes=-10 "
       "OH rem_mode=Cell scale=2 scale-flags=0x1" +
           kHead + "  1        50         0       12         3      1    2     5\n"},

      // 9: RED drop profile
      {"red profile", 9, red(2),
       " minor type=<RED policy>: profile id = 1, name red1 num entries = 2"
       "\n\tDrop-prof-id\tPercent-full\tDrop-Prob\n\t0\t\t 10\t\t20\n\t1\t\t 30\t\t40"},
      {"red profile decode fails after num_entries", 9, unhex("00020002000100000003000100"),
       "\n\tDrop-prof-id\tPercent-full\tDrop-Prob\n\t0\t\t 0\t\t0 minor type=<RED policy>"},

      // 11, 12, 13
      {"fabric table", 11, fabric(2),
       " minor type=<fabric table update>: action=add table-entries=2"
       "\n\tForwarding-class\tPriority\n\t5\t\t\t1\n\t6\t\t\t0"},
      {"fragmap table", 12, fragmap(),
       " minor type=<fragmap table update>: action=delete table-id=2 entries=2\n Fragmap Table"
       "\n\t fc=1 qnum=2 mlink-class-id=4 frag-thresh=3 drop-timeout=5 flag=0x10"
       "\n\t fc=9 qnum=0 mlink-class-id=0 frag-thresh=0 drop-timeout=0 flag=0"},
      {"fragmap to ifl", 13, unhex("000100040000000900020002000300000003000200020000"),
       " minor type=<fragmap table to ifl>: msg_action=change ifl=9 table-id=3"},

      // 14, 15
      {"rewrite table", 14, rewrite(2),
       " minor type=<rewrite table update>: action=add table-id=4 name null type=EXP entries=2"
       "\n\t forw-class \t <loss-priority, rw_enable, rw_bits>"
       "\n\t 1 \t\t <0, 0x1, 0x5>  <1, 0, 0>  <2, 0x1, 0x7>  <3, 0, 0>  "
       "\n\t 2 \t\t <0, 0, 0>  <1, 0, 0>  <2, 0, 0>  <3, 0, 0>  "},
      {"rewrite to ifl", 15,
       unhex("0001000400000002"
             "0002000400000003"
             "0003000200630000"
             "0004000200040000"
             "0005000200050000"
             "0007000200010000"),
       " minor type=<rewrite to ifl>: action=delete ifd=2 ifl=3 -> table-id=4 type=illegal "
       "proto=5 cos-flags=0"},

      // 16: interface traffic-control profile, with and without a remaining element
      {"ifl tcp", 16, ifl_tcp(true),
       "minor type=<ifl tcp>: ifl 7, session id 1 : 2 tcp id = 3 smap id = 4 stream CHASSIS "
       "parent-type logical interface parent-index 8 shaping-rate 500 adjust-srs (i:1,2) "
       "(o:3,4) (min:5) guaranteed-rate 6 delay-buf 9 exc-rate 1 10 exc-rate-high absolute 11 "
       "exc-rate-low temporal 12 flags 400 parent list - count 2 list : 21 22  OH bytes 3 OH "
       "mode Cell level 2 ppsrs remaining=(id:1 sh= 600 g= 700 dbr= 800 smap= 9OH= -2 mode= "
       "Cell)"},
      {"ifl tcp without remaining", 16, ifl_tcp(false),
       "minor type=<ifl tcp>: ifl 7, session id 1 : 2 tcp id = 3 smap id = 4 stream CHASSIS "
       "parent-type logical interface parent-index 8 shaping-rate 500 adjust-srs (i:1,2) "
       "(o:3,4) (min:5) guaranteed-rate 6 delay-buf 9 exc-rate 1 10 exc-rate-high absolute 11 "
       "exc-rate-low temporal 12 flags 400 parent list - count 2 list : 21 22  OH bytes 3 OH "
       "mode Cell level 2 ppsrs remaining=(id:0 sh= 0 g= 0 dbr= 0 smap= 0OH= 0 mode= Frame)"},

      // 17, 18, 21, 22, 28
      {"translation table", 17, unhex("000100040000000c0002000200060000"),
       " minor type=<translation table>: table type = EXP_TO_EXP, table id = 12"},
      {"translation table bind", 18,
       unhex("0001000400000001"
             "0002000400000002"
             "0003000200030000"
             "0004000200020000"),
       " minor type=<translation table bind>: ifl = 2, ifd = 1 table type = 802_1_TO_DSCP, "
       "table id = 3"},
      {"fc-set params", 21,
       unhex("0009000400000005"
             "000a000200060000"
             "000b000200070000"),
       " minor type=<fc-set bound to IFD>: fc_set_table_id = 5, smap_id = 6,tcp id = 7"},
      {"fc-set table", 22,
       unhex("0001000200030000"
             "0004000200010000"
             "0003000261620000"),
       " minor type=<fc-set messages>: fc_set_table_id = 3, fc_set_flags = 1 "},
      {"host outbound", 28, unhex("0001000400000005"),
       "minor type=<Host outbound FC>: host_out_id 5 fc 0 queue 0 rewrite_802dot1p FALSE "
       "default_802dot1p FALSE default_802dot1p_val 0x0"},
      {"host outbound, set", 28,
       unhex("000100040000000500020002000100000004000101000000000500010200000000060001ff000000"),
       "minor type=<Host outbound FC>: host_out_id 5 fc 1 queue 0 rewrite_802dot1p TRUE "
       "default_802dot1p TRUE default_802dot1p_val 0xff"},

      // 33, 34, 35
      {"frag map in use", 33, unhex("000100020004000000020002666d0000"),
       " minor type=<frag map in use>: name=fm table-id=4"},
      {"frag map in use, no name", 33, unhex("0001000200040000"),
       " minor type=<frag map in use>: name=null table-id=4"},
      {"frag map in use, a name of zero bytes", 33, unhex("00010002000400000002000200000000"),
       " minor type=<frag map in use>: name= table-id=4"},
      {"traffic-class map", 34, tcm(2),
       " minor type=<traffic-class-map table>: table id = 1, type = DSCP, num entries = 2, "
       "\n\tCode-point\tTraffic-class\n\t-------------------------------\n\t46\t\treal-time"
       "\n\t0\t\tinvalid\n\t-------------------------------"},
      {"traffic-class map decode fails after num_entries", 34,
       unhex("0004000200010000"
             "0006000400010000"),
       "\n\tCode-point\tTraffic-class\n\t-------------------------------\n\t0\t\tinvalid"
       "\n\t------------------------------- minor type=<traffic-class-map table>"},
      {"traffic-class map to ifd", 35,
       unhex("0001000200030000"
             "0002000200090000"
             "0003000200040000"
             "0004000200020000"),
       " minor type=<traffic-class-map to ifd>: ifd = 3, table id = 4, type = Invalid, cos_flags "
       "0x2"},

      // 37, 38: policy maps
      {"policy map of five stated, three held", 37, unhex(kPolicyMap),
       pm_table(" Minor Type <Policy-map table>: ID[1], Name[pm1] No. of Entries[5]")},
      {"policy map, no entries", 37, unhex("0001000200010000"),
       " Minor Type <Policy-map table>: ID[1], Name[null] No. of Entries[0]"},
      {"policy map bind", 38,
       unhex("00010004000000090002000200020000000500020003000000070003706d7800"),
       " Minor Type <Policy-map bind to ifl>: ID[2], Name[pmx], IFL-Index[9], Flags[0x3]"},
  };
}

// Holds no state. Each test makes its own Heap, so the callbacks are installed before the first
// rendering and withdrawn at the end.
class CosRender : public ::testing::TestWithParam<Case> {};

TEST_P(CosRender, Text) {
  const Case &c = GetParam();
  Heap heap;
  EXPECT_EQ(render(c.minor, c.blob), c.want);
  EXPECT_EQ(Heap::live, 0) << "blocks left after rendering";
}

// Every allocation failing in turn: the fallback line ends the text and
// nothing is left behind.
TEST_P(CosRender, AllocationFailures) {
  const Case &c = GetParam();
  Heap heap;
  // A first run without failures measures how many blocks this case requests. The count is copied
  // because the loop below resets Heap::calls.
  render(c.minor, c.blob);
  long calls = Heap::calls;
  // the decoded minor types take their record from the renderers' allocator;
  // minor 2 and the types without a rendering decode nothing
  static const std::set<uint16_t> kDecoded = {0,  1,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14,
                                              15, 16, 17, 18, 21, 22, 28, 33, 34, 35, 37, 38};
  // Guards the loop below against passing without having run: if a decoded type stopped using the
  // installed allocator, calls would be 0 and no failure would be tried.
  if (kDecoded.count(c.minor))
    EXPECT_GT(calls, 0);
  else
    EXPECT_EQ(calls, 0);
  for (long k = 0; k < calls; k++) {
    // Counting restarts for each run, so that k means the k-th request of this rendering. With
    // three requests the loop fails the first, the second and the third in separate runs.
    Heap::calls = 0;
    Heap::fail_at = k;
    std::string t = render(c.minor, c.blob);
    std::string tail = std::string(" minor type=<") + rtslib_format_cos_type(c.minor) + ">";
    EXPECT_GE(t.size(), tail.size());
    // The min matters because the size check above does not stop the test: with a text shorter
    // than tail the subtraction would wrap around and substr would throw instead of reporting a
    // mismatch.
    EXPECT_EQ(t.substr(t.size() - std::min(t.size(), tail.size())), tail) << "allocation " << k;
    EXPECT_EQ(Heap::live, 0) << "allocation " << k;
  }
}

// Every cut of the blob renders inside it (ASan) and gives everything back.
TEST_P(CosRender, Cuts) {
  const Case &c = GetParam();
  Heap heap;
  // Runs from the empty blob to one byte short of the full one, which Text covers. The text itself
  // is not compared, since what a cut yields depends on the field it hits.
  for (size_t n = 0; n < c.blob.size(); n++) {
    render(c.minor, c.blob.substr(0, n));
    EXPECT_EQ(Heap::live, 0) << "cut at " << n;
  }
}

// gtest wants names that are unique and made of letters, digits and underscores. The first case
// becomes m10_test_message_0; the index at the end keeps two cases apart even if they share minor
// type and label.
INSTANTIATE_TEST_SUITE_P(Minor, CosRender, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n = "m" + std::to_string(i.param.minor) + "_";
                           // The cast matters because isalnum is undefined for negative values,
                           // which a plain char may have.
                           for (const char *p = i.param.what; *p; p++)
                             n += isalnum(uint8_t(*p)) ? *p : '_';
                           return n + "_" + std::to_string(i.index);
                         });

// The count fields never lead past the entries a record holds.
TEST(CosRenderCounts, AtMostTheEntriesHeld) {
  // The row member is the text that opens a table row, and held is the number of entries the
  // record has space for.
  struct Row {
    uint16_t minor;
    std::string blob;
    const char *row;
    size_t held;
  };
  // Every blob states more than its table holds: 70, 200 and 65 against 64, and 17, 40, 1000 and
  // 65535 against 16.
  const Row rows[] = {
      {5, classifier(70, "x"), "\n\t", 64},
      {9, red(200), "\n\t", 64},
      {34, tcm(65), "\n\t", 64},
      {11, fabric(17), "\n\t", 16},
      {14, rewrite(40), "\n\t ", 16},
      {4, global(0, 1000), "\n\t", 16},
      {12,
       [] {
         cos_msg_fragmap_table_update m{};
         // The table stays zeroed, which is enough: a row of zeros still starts with the counted
         // text.
         m.entries = 0xFFFF;
         return ENC(cos_msg_fragmap_table_update, m);
       }(),
       "\n\t fc=", 16},
  };
  for (const Row &r : rows) {
    Heap heap;
    // 65536 bytes leave room for every row, so a low count cannot come from truncated output.
    std::string t = render(r.minor, r.blob, 1 << 16);
    size_t n = 0;
    for (size_t at = t.find(r.row); at != std::string::npos; at = t.find(r.row, at + 1))
      n++;
    // the heading of a table is one more such line, the tcm rules two
    size_t extra = r.minor == 34 ? 3 : r.minor == 12 ? 0 : 1;
    // For the classifier this is 64 + 1 = 65 matches, for the traffic-class map 64 + 3 = 67. The
    // fragmap marker includes "fc=", which its heading lacks, so there it is exactly 16.
    EXPECT_EQ(n, r.held + extra) << "minor " << r.minor;
    EXPECT_EQ(Heap::live, 0);
  }
}

// The scheduler map stops its queue list once 159 bytes or fewer remain.
TEST(CosRenderRoom, SchedulerMapTruncates) {
  const std::string first =
      " minor type=<Scheduler map definition>: sched-map-id=1, num-queues = 3";
  Heap heap;
  std::string t = render(0, unhex(kSchedMap3), int32_t(first.size() + 100));
  EXPECT_EQ(t, first + "\nqueue schedulers:\n  <truncated...no buffer space>");
  // 159 bytes left after one queue line: the notice; 160: the next line, cut
  int32_t one = int32_t(first.size() + 18 + kQueue7.size());
  t = render(0, unhex(kSchedMap3), one + 159);
  EXPECT_EQ(t, first + "\nqueue schedulers:" + kQueue7 + "\n  <truncated...no buffer space>");
  t = render(0, unhex(kSchedMap3), one + 160);
  // With 160 bytes left the second queue is started, but its 189 characters do not fit. 159 of
  // them and the terminator fill the buffer, which leaves no space for a notice.
  EXPECT_EQ(t, first + "\nqueue schedulers:" + kQueue7 + kQueue7.substr(0, 159));
  EXPECT_EQ(Heap::live, 0);
}

// Output that does not fit stops at the room, terminated; nothing overruns.
TEST(CosRenderRoom, EveryRoom) {
  Heap heap;
  const std::string blob = unhex(kPolicyMap);
  const std::string full = render(37, blob);
  // The last size is the full text plus its terminator, the smallest room in which nothing is cut.
  // The first is 1, where just the terminator fits.
  for (int32_t room = 1; room <= int32_t(full.size()) + 1; room++) {
    std::string t = render(37, blob, room);
    // Strictly less, because render returns room characters when no terminator was found. The
    // check below asks for a prefix of the full text and does not demand that the room be used up.
    EXPECT_LT(t.size(), size_t(room));
    EXPECT_EQ(full.compare(0, t.size(), t), 0) << "room " << room;
  }
  EXPECT_EQ(Heap::live, 0);
}

// The value-name sets, through the fields that print them.
TEST(CosRenderNames, Sets) {
  struct Row {
    uint16_t minor;
    std::string blob;
    const char *want;
  };
  // Builds a single field: tag, length 2, value and two bytes of padding. u16(2, 13) becomes 0002
  // 0002 000d 0000. The other fields are missing from the blob, so a row tests one name by itself.
  auto u16 = [](int tag, int v) {
    char h[32];
    snprintf(h, sizeof h, "%04x0002%04x0000", tag, v);
    return unhex(h);
  };
  // Builds a policy map with one entry, nested in 24 bytes: three fields of 8 bytes for type, code
  // point 10 and option. Type and option must fit two hex digits.
  auto pm = [](int type, int option) {
    char h[160];
    snprintf(h, sizeof h,
             "0004000200010000"
             "00060018"
             "00010001%02x000000"
             "000200010a000000"
             "00030001%02x000000",
             type, option);
    return unhex(h);
  };
  // The rows take values inside each set and at its edges, such as 0 and the first one past the
  // names. The comma or newline closing each wanted text keeps a longer name from matching, so
  // "IEEE 802.1," does not accept a name that goes on. Option 0 and option 7 both print no
  // parentheses.
  const Row rows[] = {
      {6, u16(2, 0), "table type = unknown,"},
      {6, u16(2, 3), "table type = IEEE 802.1,"},
      {6, u16(2, 13), "table type = MPLS DSCP_IPv6,"},
      {6, u16(2, 14), "table type = IEEE 802.1,"},
      {6, u16(2, 15), "table type = illegal,"},
      {17, u16(2, 0), "table type = Invalid,"},
      {17, u16(2, 1), "table type = DSCP_TO_802_1,"},
      {17, u16(2, 5), "table type = DSCP_IPV6_TO_DSCP_IPV6,"},
      {17, u16(2, 7), "table type = Invalid,"},
      {35, u16(2, 0), "type = Invalid,"},
      {35, u16(2, 1), "type = INET-Precedence,"},
      {35, u16(2, 5), "type = IEEE-802.1AD,"},
      {35, u16(2, 6), "type = Invalid,"},
      {37, pm(1, 0), "INET-Precedence \n"},
      {37, pm(5, 2), "DSCPv6 (proto-mpls)"},
      {37, pm(7, 3), "MPLS EXP (all-label)"},
      {37, pm(8, 4), "IEEE-802.1P (outer-label)"},
      {37, pm(9, 5), "IEEE-802.1AD (outer)"},
      {37, pm(10, 6), "Invalid (outer-and-inner)"},
      {37, pm(3, 7), "DSCP \n"},
  };
  for (const Row &r : rows) {
    Heap heap;
    std::string t = render(r.minor, r.blob);
    EXPECT_NE(t.find(r.want), std::string::npos) << r.minor << ": " << t;
  }
}

// Minors that need more than the TLV texts: stream, parent and excess names.
TEST(CosRenderNames, StreamParentExcess) {
  struct Row {
    uint16_t stream;
    uint32_t parent;
    uint8_t high;
    const char *want;
  };
  // Parent types 1 and 2 must print their own index, 33 and 22. The other types here print 0
  // although all three indexes are set, so a stray 22, 33 or 44 would fail the match.
  const Row rows[] = {
      {0, 0, 0, "stream FINAL parent-type L2TP parent-index 0"},
      {2, 4, 4, "stream FABRIC parent-type chassis parent-index 0"},
      {4, 7, 5, "stream UNKNOWN parent-type multi-destination parent-index 0"},
      {3, 9, 0, "stream INPUT parent-type global-bind parent-index 0"},
      {3, 5, 0, "stream INPUT parent-type unknown parent-index 0"},
      {3, 1, 0, "stream INPUT parent-type interface-set parent-index 33"},
      {3, 2, 0, "stream INPUT parent-type physical interface parent-index 22"},
  };
  // Indexed by the row's high value, so it must have an element for each one used. The last, 5,
  // stands for the first value without a name.
  const char *excess[] = {"not-set", "absolute", "percent", "temporal", "proportional", "unknown"};
  for (const Row &r : rows) {
    cos_ifl_tcp_msg m{};
    m.stream = r.stream;
    m.parent.parent_type = r.parent;
    m.parent.parent_index.ifd_index = 22;
    m.parent.parent_index.iflset_index = 33;
    m.parent.parent_index.ifl_index = 44;
    m.excess_rate_high_type = r.high;
    Heap heap;
    std::string t = render(16, ENC(cos_ifl_tcp_msg, m));
    EXPECT_NE(t.find(r.want), std::string::npos) << t;
    // The closing " 0" is the rate, which the record leaves at zero. It ties the name to its place
    // directly before the number.
    EXPECT_NE(t.find(std::string("exc-rate-high ") + excess[r.high] + " 0"), std::string::npos)
        << t;
  }
}

// Each pointer is null in turn while the others are valid, and neither the cursor nor the room may
// move. The room stays at 8, the size of buf.
TEST(CosRenderArgs, NullsAreIgnored) {
  char buf[8] = {};
  char *cur = buf;
  int32_t rem = sizeof buf;
  rtslib_gencfg_format_cos(nullptr, &cur, &rem);
  gencfg_msg m{};
  rtslib_gencfg_format_cos(&m, nullptr, &rem);
  rtslib_gencfg_format_cos(&m, &cur, nullptr);
  EXPECT_EQ(cur, buf);
  EXPECT_EQ(rem, 8);
}

} // namespace
