// rts-format: renders messages and runs the formatter's text functions.
//
//   rts-format msg --type T --dialect idr|tlv [--buflen N] [--mode M] [--full] HEX...
//   rts-format raw [--buflen N] [--mode M] [--full] HEX...
//     (either takes --zero N --set OFF=HEX ... in place of HEX)
//   rts-format gencfg --major M [--minor N] [--op O] [--seq S] [--kid K] [--flags F]
//                     [--seq-num Q] [--blob HEX] [--extra HEX] [--buflen N]
//     (minor 0, seq 7 and kid 3 unless given)
//     (a decoded gencfg_msg from sender 200 with header flags 0)
//   rts-format call FUNCTION ARG...
//
// Output: the text with \n, \t and \\ escaped, then "ret=R", then one
// "report level=L text=..." line per error report. Reverse look-ups are off
// (IPv4 addresses print as numbers).
#include "../../lib/rtsock/format/fmt_internal.h"

#include <quarn/idl_reflect.h>
#include <quarn/rts_format.h>
#include <quarn/rts_format_full.h>
#include <quarn/rts_format_gencfg.h>
#include <quarn/rts_idl_gen.h>
#include <quarn/rts_ifsm.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Filled by on_report while a message is rendered and read by print_result afterwards. It is not
// cleared, since one run renders one message.
std::vector<std::string> g_reports;

// Stores the report instead of printing it, because the reports must come out after the text and
// the ret line, which are not known until the formatter returns.
void on_report(rtslib_cookie *, void *, uint32_t level, const char *text) {
  g_reports.push_back("report level=" + std::to_string(level) + " text=" + text);
}

// Fails every look-up, so addresses print as numbers and the output does not depend on the host's
// name service.
int no_resolve(const uint8_t *, char *, uint32_t) {
  return -1;
}

// Keeps a text of several lines on one output line. The backslash is escaped too, so a real
// newline (\n) can be told from a backslash followed by n (\\n).
std::string escape(const char *s) {
  std::string out;
  for (; *s; s++) {
    if (*s == '\n')
      out += "\\n";
    else if (*s == '\t')
      out += "\\t";
    else if (*s == '\\')
      out += "\\\\";
    else
      out += *s;
  }
  return out;
}

int usage() {
  fprintf(
      stderr,
      "usage: rts-format msg --type T --dialect idr|tlv [--buflen N] [--mode M] [--full] HEX...\n"
      "       rts-format raw [--buflen N] [--mode M] [--full] HEX...\n"
      "         (--zero N --set OFF=HEX ... in place of HEX)\n"
      "       rts-format gencfg --major M [--minor N] [--op O] [--seq S] [--kid K] [--flags F]\n"
      "                         [--seq-num Q] [--blob HEX] [--extra HEX] [--buflen N]\n"
      "         (minor 0, seq 7 and kid 3 unless given)\n"
      "       rts-format call FUNCTION ARG...\n");
  return 2;
}

using quarn::idl::parse_hex;

// A number (decimal, 0x hex or 0 octal) of at most max: strtoull alone would take a sign
// ("-1" as 2^64-1), spaces and a value past 64 bits.
bool parse_num(const std::string &s, unsigned long long *v,
               unsigned long long max = 0xffffffffull) {
  if (s.empty() || !isdigit(static_cast<unsigned char>(s[0]))) return false;
  char *end;
  errno = 0;
  *v = strtoull(s.c_str(), &end, 0);
  // On overflow strtoull returns 2^64-1, so for callers that pass ~0ull as max only errno tells
  // that from a true value. *v is written even when the result is false.
  return !*end && errno == 0 && *v <= max;
}

// The formatter's return value is printed here and does not become the exit status, which stays 0
// for a message that was rendered.
void print_result(const char *text, int ret) {
  printf("%s\nret=%d\n", escape(text).c_str(), ret);
  for (auto &r : g_reports)
    printf("%s\n", escape(r.c_str()).c_str());
}

// ---- call ----

struct NameFn {
  const char *name;
  const char *(*fn)(uint32_t);
};

// This and the next three wrappers narrow the number so that functions with a smaller parameter
// fit NameFn. call accepts 32 bits, so 0x102 is looked up here as 2.
const char *af_fn(uint32_t v) {
  return rtslib_format_af(uint8_t(v));
}
const char *ctx_fn(uint32_t v) {
  return rtslib_format_context(uint8_t(v));
}
const char *stp_fn(uint32_t v) {
  return rtslib_format_stp_state(uint8_t(v));
}
const char *evpn_fn(uint32_t v) {
  return get_indr_nh_evpn_tlv_str(uint16_t(v));
}

// The library function may return NULL, which printf must not be given for %s.
const char *usptype_fn(uint32_t v) {
  const char *s = rtslib_gencfg_format_usptype(v);
  return s ? s : "(null)";
}

// Functions that turn a single number into a name; call searches this table before its own
// branches. A function with another parameter width, or one that can return NULL, needs a wrapper
// as above.
const NameFn kNameFns[] = {
    {"rtslib_gencfg_format_majortype", rtslib_gencfg_format_majortype},
    {"rtslib_gencfg_format_usptype", usptype_fn},
    {"rtslib_gencfg_format_ipsectype", rtslib_gencfg_format_ipsectype},
    {"rtslib_gencfg_format_l2token_type", rtslib_gencfg_format_l2token_type},
    {"rtslib_gencfg_format_oiu_type", rtslib_gencfg_format_oiu_type},
    {"rtslib_format_rtm_type", rtslib_format_rtm_type},
    {"rtslib_format_op", rtslib_format_op},
    {"rtslib_format_msg_sender_id", rtslib_format_msg_sender_id},
    {"rtslib_format_af", af_fn},
    {"rtslib_format_route_type", rtslib_format_route_type},
    {"rtslib_format_nexthop_type", rtslib_format_nexthop_type},
    {"rtslib_format_lb_attr", rtslib_format_lb_attr},
    {"rtslib_format_ifstate_type", rtslib_format_ifstate_type},
    {"rtslib_format_mtype_rcv", rtslib_format_mtype_rcv},
    {"rtslib_format_ifstate_event", rtslib_format_ifstate_event},
    {"rtslib_format_ifsclim_subtype", rtslib_format_ifsclim_subtype},
    {"rtslib_format_context", ctx_fn},
    {"rtslib_format_cos_type", rtslib_format_cos_type},
    {"rtslib_format_hulld_issu_state", rtslib_format_hulld_issu_state},
    {"rtslib_format_daemon_issu_state", rtslib_format_daemon_issu_state},
    {"rtslib_format_ppm_type", rtslib_format_ppm_type},
    {"rtslib_format_pdesc_fpb_type", rtslib_format_pdesc_fpb_type},
    {"rtslib_format_cfg_action", rtslib_format_cfg_action},
    {"rtslib_format_macsec_type", rtslib_format_macsec_type},
    {"rtslib_format_macsec_direction", rtslib_format_macsec_direction},
    {"rtslib_format_macsec_filter_direction", rtslib_format_macsec_filter_direction},
    {"rtslib_format_macsec_filter_type", rtslib_format_macsec_filter_type},
    {"rtslib_format_macsec_filter_action", rtslib_format_macsec_filter_action},
    {"get_indr_nh_evpn_tlv_str", evpn_fn},
    {"rtslib_format_ifstate_client_mask", rtslib_format_ifstate_client_mask},
    {"rtslib_format_stp_state", stp_fn},
};

// A name from the table is printed at once. The other functions have a branch each that checks the
// arguments and fills text, which is then escaped and printed at the end.
int call(const std::vector<std::string> &a) {
  if (a.empty()) return usage();
  const std::string &f = a[0];
  unsigned long long n[3];
  std::vector<uint8_t> bytes;
  // Joins the arguments from k on before parsing, so the bytes may be split freely: "0a 00" and
  // "0a00" are the same.
  auto hex_from = [&](size_t k) {
    std::string all;
    for (size_t i = k; i < a.size(); i++)
      all += a[i];
    return parse_hex(all, &bytes);
  };
  for (const NameFn &nf : kNameFns)
    if (f == nf.name) {
      if (a.size() != 2 || !parse_num(a[1], n)) return usage();
      printf("%s\n", nf.fn(uint32_t(n[0])));
      return 0;
    }
  char text[2048];
  if (f == "rtslib_format_prefix") { // FAMILY PLEN MODE HEX
    // Family and mode are limited to 0xff because they are cast to uint8_t below; a larger value
    // is refused instead of wrapping. The prefix length keeps the 32-bit limit.
    if (a.size() < 4 || !parse_num(a[1], &n[0], 0xff) || !parse_num(a[2], &n[1]) ||
        !parse_num(a[3], &n[2], 0xff) || !hex_from(4))
      return usage();
    // the length-checked form: the tool knows how many bytes it holds
    rtslib_format_prefix_n(text, RTSLIB_FMT_TEXT_LEN, bytes.data(), uint32_t(bytes.size()),
                           uint32_t(n[1]), uint8_t(n[0]), uint8_t(n[2]));
  } else if (f == "rtslib_format_sockaddr") { // FLAG HEX
    if (a.size() < 2 || !parse_num(a[1], &n[0], 0xff) || !hex_from(2)) return usage();
    rtslib_format_sockaddr(text, bytes.data(), uint32_t(bytes.size()), uint8_t(n[0]));
  } else if (f == "rnh_decode_opaque_tlv") { // NH_TYPE HEX
    if (a.size() < 2 || !parse_num(a[1], &n[0], 0xff) || !hex_from(2)) return usage();
    // data() of an empty vector need not be NULL, so an empty value is turned into NULL
    // explicitly.
    rnh_decode_opaque_tlv(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()), text,
                          uint8_t(n[0]));
  } else if (f == "rtslib_format_cos_parent_list") { // INDEX...
    std::vector<cos_parent> e;
    for (size_t i = 1; i < a.size(); i++) {
      if (!parse_num(a[i], &n[0])) return usage();
      cos_parent c{};
      c.index = uint32_t(n[0]);
      e.push_back(c);
    }
    // The formatter is told 128 bytes, although text is larger, so a long list is rendered for
    // that length.
    rtslib_format_cos_parent_list(text, 128, e.data(), uint32_t(e.size()));
  } else if (f == "rtslib_format_cos_pps_rates") { // PRIORITY:RATE...
    std::vector<cos_pps_rate_s> e;
    for (size_t i = 1; i < a.size(); i++) {
      // Splits at the first colon: "5:1000" is priority 5 and rate 1000. The rate passes ~0ull as
      // its limit, since the default would refuse values over 32 bits.
      size_t c = a[i].find(':');
      if (c == std::string::npos || !parse_num(a[i].substr(0, c), &n[0], 0xff) ||
          !parse_num(a[i].substr(c + 1), &n[1], ~0ull))
        return usage();
      cos_pps_rate_s r{};
      r.priority = uint8_t(n[0]);
      r.rate = n[1];
      e.push_back(r);
    }
    // Without pairs the formatter still gets a valid pointer, to a zeroed entry, together with a
    // count of 0.
    cos_pps_rate_s none{};
    rtslib_format_cos_pps_rates(text, 128, e.empty() ? &none : e.data(), uint32_t(e.size()));
  } else if (f == "rtslib_format_cos_oh_level") {
    if (a.size() != 2 || !parse_num(a[1], &n[0])) return usage();
    rtslib_format_cos_oh_level(text, 64, uint32_t(n[0]));
  } else if (f == "rtslib_format_macsec_sci" || f == "rtslib_format_macsec_salt" ||
             f == "rtslib_format_macsec_ssci") {
    // These three functions take a pointer and no length, so the exact byte count has to be
    // checked here.
    size_t need = f == "rtslib_format_macsec_sci" ? 8 : f == "rtslib_format_macsec_salt" ? 12 : 4;
    if (!hex_from(1) || bytes.size() != need) return usage();
    const char *s = f == "rtslib_format_macsec_sci"    ? rtslib_format_macsec_sci(bytes.data())
                    : f == "rtslib_format_macsec_salt" ? rtslib_format_macsec_salt(bytes.data())
                                                       : rtslib_format_macsec_ssci(bytes.data());
    snprintf(text, sizeof text, "%s", s);
  } else if (f == "rtslib_format_macsec_filter_value") { // TYPE HEX
    if (a.size() < 2 || !parse_num(a[1], &n[0]) || !hex_from(2)) return usage();
    // No length is passed here either, so a short value is filled with zeros to six bytes: 0102
    // becomes 01 02 00 00 00 00. Longer values stay as they are.
    bytes.resize(bytes.size() < 6 ? 6 : bytes.size());
    snprintf(text, sizeof text, "%s",
             rtslib_format_macsec_filter_value(uint32_t(n[0]), bytes.data()));
  } else if (f == "rtslib_brief_output_header") {
    snprintf(text, sizeof text, "%s", rtslib_brief_output_header());
  } else {
    fprintf(stderr, "rts-format: unknown function \"%s\"\n", f.c_str());
    return 2;
  }
  printf("%s\n", escape(text).c_str());
  return 0;
}

// ---- gencfg ----

int gencfg(const std::vector<std::string> &a) {
  // A row holds an option, its largest value, its default or parsed value and whether it was
  // given. The code below reads the rows by position, from nums[0] for --major to nums[7] for
  // --buflen, so a new row belongs at the end. The limits match the message fields, so the later
  // casts lose nothing.
  struct Num {
    const char *opt;
    unsigned long long max, v;
    bool given;
  } nums[] = {{"--major", 0xffff, 0, false},   {"--minor", 0xffff, 0, false},
              {"--op", 0xff, 0, false},        {"--seq", 0xffffffff, 7, false},
              {"--kid", 0xffffffff, 3, false}, {"--flags", 0xffffffff, 0, false},
              {"--seq-num", 0xffff, 0, false}, {"--buflen", 1u << 20, 2048, false}};
  std::vector<uint8_t> blob, extra;
  for (size_t i = 0; i < a.size(); i++) {
    // Every option here takes a value, so an argument with nothing after it is an error.
    bool has = i + 1 < a.size();
    if (!has) return usage();
    const std::string &v = a[i + 1];
    if (a[i] == "--blob" || a[i] == "--extra") {
      std::vector<uint8_t> &dst = a[i] == "--blob" ? blob : extra;
      // A dst that already holds bytes means the option came twice, which is refused.
      if (!dst.empty() || !parse_hex(v, &dst)) return usage();
      i++;
      continue;
    }
    Num *n = nullptr;
    for (Num &x : nums)
      if (a[i] == x.opt) n = &x;
    // parse_num writes over the default in the row; given then stops a second use of the option.
    if (!n || n->given || !parse_num(v, &n->v, n->max)) return usage();
    n->given = true;
    i++;
  }
  if (!nums[0].given) return usage();
  // Builds the decoded struct directly, so no decoder runs and the formatter gets the address of
  // m. Fields not set below stay zero, among them the header flags.
  gencfg_msg m{};
  m.hdr.rtsh_type = 72;
  m.hdr.rtsh_op = uint8_t(nums[2].v);
  m.hdr.rtsh_seq = uint32_t(nums[3].v);
  m.hdr.rtsh_id = 200;
  m.major_type = uint16_t(nums[0].v);
  m.minor_type = uint16_t(nums[1].v);
  m.kid = uint32_t(nums[4].v);
  m.flags = uint32_t(nums[5].v);
  m.seq_num = uint16_t(nums[6].v);
  // the byte strings as a decoder leaves them: NULL when empty
  m.blob = blob.empty() ? nullptr : blob.data();
  // m only borrows the storage of blob and extra, so both must stay unchanged until the formatter
  // has returned.
  m.blob_len = uint32_t(blob.size());
  m.blob_extra = extra.empty() ? nullptr : extra.data();
  m.blob_extra_len = uint32_t(extra.size());
  rtslib_format_set_resolver(no_resolve);
  rtslib_cookie *h = rtslib_cookie_create();
  if (!h) return 1;
  h->err_cb = on_report;
  uint32_t buflen = uint32_t(nums[7].v);
  // With --buflen 0 the formatter is told 0 but still gets a valid pointer to one zero byte, and
  // print_result gets an empty text.
  std::vector<char> text(buflen ? buflen : 1, 0);
  int ret = rtslib_format_output(h, text.data(), buflen, 0, &m);
  print_result(buflen ? text.data() : "", ret);
  rtslib_cookie_destroy(h);
  return 0;
}

} // namespace

// call and gencfg read their own arguments. msg and raw share the option loop and input building
// below, then part: raw formats the bytes as they are, msg first decodes them into a record.
int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "call") return call(rest);
  if (cmd == "gencfg") return gencfg(rest);
  if (cmd != "msg" && cmd != "raw") return usage();
  std::string type, dialect;
  unsigned long long buflen = 2048, mode = 0, zero = 0;
  bool zeroed = false, full = false;
  // Kept until all arguments are read, because --zero may follow --set. They are applied in the
  // order given, so where two overlap the later one wins.
  std::vector<std::pair<unsigned long long, std::string>> sets;
  std::string hex;
  // An option that lacks its value fails the has test, falls through to the "--" prefix check and
  // ends in usage().
  for (size_t i = 0; i < rest.size(); i++) {
    const std::string &a = rest[i];
    bool has = i + 1 < rest.size();
    if (a == "--type" && has)
      type = rest[++i];
    else if (a == "--full")
      full = true;
    else if (a == "--dialect" && has)
      dialect = rest[++i];
    else if (a == "--buflen" && has) {
      if (!parse_num(rest[++i], &buflen, 1u << 20)) return usage();
    } else if (a == "--mode" && has) {
      if (!parse_num(rest[++i], &mode)) return usage();
    } else if (a == "--zero" && has) {
      if (!parse_num(rest[++i], &zero, 1u << 20)) return usage();
      zeroed = true;
    } else if (a == "--set" && has) {
      std::string s = rest[++i];
      size_t eq = s.find('=');
      unsigned long long off;
      if (eq == std::string::npos || !parse_num(s.substr(0, eq), &off, ~0ull)) return usage();
      sets.emplace_back(off, s.substr(eq + 1));
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      hex += a;
    }
  }
  std::vector<uint8_t> in;
  if (zeroed) {
    if (!hex.empty()) return usage();
    // For example, --zero 16 --set 4=ff01 gives 16 zero bytes with ff at offset 4 and 01 at offset
    // 5.
    in.assign(zero, 0);
    for (auto &[off, h] : sets) {
      // With 16 bytes, offset 15 takes one byte, while two fail because 2 > 16 - 15. The offset is
      // tested first, since an offset over 16 would make that subtraction wrap.
      std::vector<uint8_t> b;
      // compared without a sum that could wrap
      if (!parse_hex(h, &b) || off > in.size() || b.size() > in.size() - off) {
        fprintf(stderr, "rts-format: --set %llu=%s lies outside the %llu bytes\n", off, h.c_str(),
                zero);
        return 2;
      }
      // An empty value may have a NULL data(), which memcpy must not be given even for length 0.
      if (!b.empty()) memcpy(in.data() + off, b.data(), b.size());
    }
  } else if (!sets.empty() || !parse_hex(hex, &in)) {
    fprintf(stderr, "rts-format: bad hex input\n");
    return 2;
  }
  rtslib_format_set_resolver(no_resolve);
  rtslib_cookie *h = rtslib_cookie_create();
  if (!h) return 1;
  h->err_cb = on_report;
  std::vector<char> text(buflen ? buflen : 1, 0);
  int ret;
  if (cmd == "raw") {
    if (!type.empty() || !dialect.empty()) return usage();
    // Has to come before the header is read below, where the type and the total length are taken
    // from it.
    if (in.size() < RTSLIB_HDR_LEN) {
      fprintf(stderr, "rts-format: a raw message holds at least %d bytes\n", RTSLIB_HDR_LEN);
      return 2;
    }
    // the formatter reads no further than the total length at offset 8; the
    // bytes given must hold it
    uint32_t total;
    // memcpy copes with any alignment and takes the four bytes in host order.
    memcpy(&total, in.data() + 8, 4);
    const char *rec_name;
    // The formatter gets a bare pointer and goes by the type byte, so wire bytes of a type that is
    // rendered from a record would be read as a struct.
    if (quarn::rtsfmt::body_kind(in[RTSH_OFF_TYPE], &rec_name) == quarn::rtsfmt::BodyKind::record) {
      fprintf(stderr, "rts-format: message type %u is rendered from a %s record (use msg)\n",
              in[RTSH_OFF_TYPE], rec_name);
      return 2;
    }
    if (total > in.size()) {
      fprintf(stderr, "rts-format: total length %u exceeds the %zu bytes given\n", total,
              in.size());
      return 2;
    }
    if (full) {
      // the full renderers write into 2048 bytes
      text.assign(RTSLIB_FMT_FULL_LEN, 0);
      if (in[RTSH_OFF_TYPE] != 26) {
        fprintf(stderr, "rts-format: --full renders raw messages of type 26\n");
        return 2;
      }
      // This renderer is passed no length, which is why text was resized above and --buflen has no
      // effect on it.
      ret = rtslib_rtsm_format_full_output(h, text.data(), in.data());
    } else {
      ret = rtslib_format_output(h, text.data(), uint32_t(buflen), uint32_t(mode), in.data());
    }
  } else {
    size_t n;
    const idl_type *const *types = rts_idl_types(&n);
    const idl_type *t = quarn::idl::find_type(types, n, type);
    if (!t) {
      fprintf(stderr, "rts-format: unknown type \"%s\"\n", type.c_str());
      return 2;
    }
    // A dialect other than idr or tlv, and a type that lacks the form asked for, both leave d NULL
    // and share one message.
    const idl_dialect *d = dialect == "idr" ? t->idr : dialect == "tlv" ? t->tlv : nullptr;
    if (!d) {
      fprintf(stderr, "rts-format: %s has no \"%s\" form\n", t->name, dialect.c_str());
      return 2;
    }
    // Words of uint64_t give the record 8-byte alignment. The size is rounded up and one zero word
    // is added: 20 bytes need (20 + 7) / 8 + 1 = 4 words.
    std::vector<uint64_t> rec((t->size + 7) / 8 + 1, 0);
    // Supplies the memory idl_decode asks for while filling rec. Each way out after the decode
    // calls idl_release with this same heap.
    quarn::idl::Heap heap;
    int32_t r = idl_decode(d, t, rec.data(), nullptr, in.data(), uint32_t(in.size()),
                           quarn::idl::Heap::alloc_cb, &heap);
    if (r < 0) {
      printf("decode=%d\n", r);
      // Also released on failure, since the decoder may have allocated before it stopped. This
      // status is 1, apart from the 2 for a bad request.
      idl_release(d, t, rec.data(), nullptr, quarn::idl::Heap::free_cb, &heap);
      return 1;
    }
    // the formatter reads the record as the type its header names
    uint8_t mt = reinterpret_cast<const uint8_t *>(rec.data())[RTSH_OFF_TYPE];
    const char *want = nullptr;
    quarn::rtsfmt::BodyKind k = quarn::rtsfmt::body_kind(mt, &want);
    // --type picks the struct to decode into, but the formatter goes by the type byte in the data,
    // so the two must agree or one struct would be read as another. A NULL want leaves the name
    // unchecked.
    if (k == quarn::rtsfmt::BodyKind::raw || (want && strcmp(want, t->name) != 0)) {
      fprintf(stderr, "rts-format: message type %u is not rendered from a %s record\n", mt,
              t->name);
      idl_release(d, t, rec.data(), nullptr, quarn::idl::Heap::free_cb, &heap);
      return 2;
    }
    if (full) {
      text.assign(RTSLIB_FMT_FULL_LEN, 0);
      // The name is compared again because the check above lets any name pass when want is NULL,
      // and this renderer reads rec as an ifdev_msg.
      if (mt == 5 && strcmp(t->name, "ifdev_msg") == 0) {
        ret = rtslib_ifdm_format_full_output(h, text.data(), uint32_t(mode), rec.data());
      } else {
        fprintf(stderr, "rts-format: --full renders ifdev_msg records of type 5\n");
        idl_release(d, t, rec.data(), nullptr, quarn::idl::Heap::free_cb, &heap);
        return 2;
      }
    } else {
      ret = rtslib_format_output(h, text.data(), uint32_t(buflen), uint32_t(mode), rec.data());
    }
    // Waits until the formatter is done with the record. The result lies in text, which has its
    // own storage, so it can be printed after the release.
    idl_release(d, t, rec.data(), nullptr, quarn::idl::Heap::free_cb, &heap);
  }
  // --full resized text whatever --buflen was, so its result is printed even for a buflen of 0.
  print_result(buflen || full ? text.data() : "", ret);
  rtslib_cookie_destroy(h);
  return 0;
}
