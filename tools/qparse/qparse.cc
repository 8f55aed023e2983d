// qparse: drives the text codecs from the command line.
//   qparse ip [--flags N] [--af N] [--size N] [--fixed] TEXT...
//   qparse mac|esi|iso|sysid|rd|atmvpn [--flags N] TEXT...
//   qparse delim [--style d|x] [--count N] [--delim C] TEXT...
//   qparse if [--flags N] [--clear N] [--product N] NAME...
//     The platform comes from QUARN_SYSCTL_FILE / QUARN_HWATTR_FILE; without
//     them (or with --product) qparse runs as product 5 (8 FPC slots).
//   qparse alias NAME...            (is_interface_alias of each, one line)
//   qparse alias --resolve ALIAS [--map FILE] [--candidate]
//   qparse xml-escape [--quote] [--flags N] TEXT | xml-unescape TEXT | xml-attrs TEXT
//   qparse unrd encode|decode|bencode|bdecode [--master M] TEXT
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <quarn/addr.h>
#ifdef QPARSE_HAVE_IF
#include <quarn/ifname.h>
#include <quarn/sysctl.h>
#endif
#include <quarn/unrd.h>
#include <quarn/xmlesc.h>

namespace {

// One option set for all subcommands: parse_args fills it and a handler reads the fields it needs,
// so an option the chosen subcommand has no use for is accepted and ignored.
struct Args {
  std::vector<std::string> words;
  unsigned long flags = 0, clear = 0;
  // A size of -1 means not given, and cmd_ip then uses its own 16-byte buffer size.
  long af = 0, size = -1, count = 4;
  bool fixed = false, quote = false, candidate = false;
  std::string style = "d", delim = ".", master, map, resolve, product;
  // Keeps an empty --master apart from no --master at all; cmd_unrd passes NULL just in the second
  // case.
  bool have_master = false;
};

// Returns 2 so that callers can print the text and set the exit status in one statement, apart
// from the 1 that cmd_ip and others return for input that fails to parse.
int usage() {
  fprintf(stderr, "usage: qparse ip|mac|delim|esi|iso|sysid|rd|atmvpn|if|alias|xml-escape|"
                  "xml-unescape|xml-attrs|unrd [options] TEXT...\n");
  return 2;
}

// Options and words may be mixed in any order, and a repeated value option overwrites the earlier
// value. Numbers use base 0, so 0x1f, 037 and 31 are the same.
bool parse_args(int argc, char **argv, int start, Args *a) {
  for (int i = start; i < argc; i++) {
    std::string w = argv[i];
    // Steps i past the value it takes. At the end of the line it returns false and leaves i alone,
    // so the chain falls through to the "--" prefix test, which rejects the option.
    auto next = [&](std::string *v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (w == "--flags" && next(&v))
      a->flags = strtoul(v.c_str(), nullptr, 0);
    else if (w == "--clear" && next(&v))
      a->clear = strtoul(v.c_str(), nullptr, 0);
    else if (w == "--af" && next(&v))
      a->af = strtol(v.c_str(), nullptr, 0);
    else if (w == "--size" && next(&v))
      a->size = strtol(v.c_str(), nullptr, 0);
    else if (w == "--count" && next(&v))
      a->count = strtol(v.c_str(), nullptr, 0);
    else if (w == "--style" && next(&v))
      a->style = v;
    else if (w == "--delim" && next(&v))
      a->delim = v;
    else if (w == "--map" && next(&v))
      a->map = v;
    else if (w == "--resolve" && next(&v))
      a->resolve = v;
    else if (w == "--product" && next(&v))
      a->product = v;
    else if (w == "--master" && next(&v)) {
      a->master = v;
      a->have_master = true;
    } else if (w == "--fixed")
      a->fixed = true;
    else if (w == "--quote")
      a->quote = true;
    else if (w == "--candidate")
      a->candidate = true;
    else if (w == "--") {
      // Runs i to argc, which also ends the outer loop. Text that itself begins with dashes can
      // thus be given: "-- --x" yields the word --x.
      for (i++; i < argc; i++)
        a->words.push_back(argv[i]);
    } else if (w.size() > 2 && w.compare(0, 2, "--") == 0)
      return false;
    else
      a->words.push_back(w);
  }
  return true;
}

// Callers set err to "" before the parse, so a codec that writes no message gives a bare "rc N"
// without a trailing space.
void fail_line(int rc, const char *err) {
  if (*err)
    printf("rc %d %s\n", rc, err);
  else
    printf("rc %d\n", rc);
}

// Two lower-case digits for each byte and no separator: the bytes 10 and 255 give "0aff".
std::string hex(const uint8_t *b, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  return s;
}

// Each word starts from fresh variables, so a failure is printed in its place and the next word
// still runs. The exit status is 1 if at least one word failed.
int cmd_ip(const Args &a) {
  int worst = 0;
  for (const auto &w : a.words) {
    // af carries the --af value in and is read back after the parse. A prefix value that
    // parse_ipaddr leaves unset is printed as -1.
    int af = (int)a.af, ps = -1, pl = -1, ms = -1;
    uint8_t addr[16] = {}, mask[16] = {};
    size_t size = a.size >= 0 ? (size_t)a.size : sizeof addr;
    char err[256] = "";
    int rc = parse_ipaddr(&af, w.c_str(), (uint32_t)a.flags, addr, size, &ps, &pl, &ms, mask,
                          sizeof mask, err, sizeof err);
    if (rc) {
      fail_line(rc, err);
      worst = rc;
      continue;
    }
    char t[128];
    // The formatter gets 28 or 2, while the printed family stays the one that was parsed: 121
    // prints as 121 but is formatted as 28.
    int faf = af == 28 || af == 121 || af == 131 ? 28 : 2;
    format_ipaddr(faf, addr, a.fixed, 0, 0, 0, nullptr, t, sizeof t);
    printf("rc 0 family %d addr %s pfxseen %d pfxlen %d", af, t, ps, pl);
    if (ms) {
      format_ipaddr(faf, addr, a.fixed, 0, 0, 1, mask, t, sizeof t);
      printf(" maskseen 1 text %s", t);
    }
    printf("\n");
  }
  return worst ? 1 : 0;
}

// Parses each word and formats the result again, so the output shows the text in the formatter's
// form. main passes just the seven names listed there, which is why the last branch needs no test
// for delim.
int cmd_simple(const std::string &cmd, const Args &a) {
  int worst = 0;
  for (const auto &w : a.words) {
    char err[256] = "", out[256] = "";
    int rc;
    const char *s = w.c_str();
    if (cmd == "mac") {
      uint8_t m[6];
      uint32_t hp = 0;
      uint8_t pfx = 0;
      rc = parse_mac_addr(s, (uint8_t)a.flags, m, &hp, &pfx, err, sizeof err);
      // Formatting waits for rc 0 because m, like the byte arrays in most other branches, is not
      // cleared before the parse.
      if (!rc) format_mac_addr(out, sizeof out, m, (int)hp, pfx);
    } else if (cmd == "esi") {
      uint8_t e[ESI_LEN];
      // Only bit 0 of --flags gets through: 3 acts as 1, and 2 as 0.
      rc = parse_esi(s, e, err, sizeof err, (int)(a.flags & 1));
      if (!rc) format_esi(out, sizeof out, e);
    } else if (cmd == "iso") {
      uint8_t b[21];
      // Passed by address with the 21 bytes of room as its start value; what it holds after the
      // parse is the length given to format_iso_addr.
      uint8_t len = sizeof b;
      uint32_t hp = 0;
      uint16_t pl = 0;
      rc = parse_iso_addr(s, (uint8_t)a.flags, b, &len, &hp, &pl, err, sizeof err);
      if (!rc) format_iso_addr(b, len, (uint8_t)hp, pl, out, sizeof out);
    } else if (cmd == "sysid") {
      uint8_t id[ISO_SYSID_LEN];
      rc = parse_iso_sysid(s, id, sizeof id, err, sizeof err);
      if (!rc) format_iso_sysid(id, out, sizeof out);
    } else if (cmd == "rd") {
      uint32_t t = 0, w1 = 0, w2 = 0;
      rc = parse_inetvpn_rd(s, &t, &w1, &w2, err, sizeof err);
      if (!rc) snprintf(out, sizeof out, "type %u %u %u", t, w1, w2);
    } else if (cmd == "atmvpn") {
      atmvpn_addr_t r = {};
      uint32_t pl = 0;
      rc = parse_atmvpn(s, &r, &pl, err, sizeof err);
      // The temporary string from hex lives until the end of the full statement, so its c_str()
      // stays valid during the snprintf.
      if (!rc)
        snprintf(out, sizeof out, "rd %u %u type %u addr %s pfxlen %u", r.rd_word1, r.rd_word2,
                 r.type, hex(r.addr, sizeof r.addr).c_str(), pl);
    } else { // delim
      uint8_t b[64];
      // b has 64 bytes, so a --count outside 1 to 64 is replaced by 0: 64 stays 64, 65 becomes 0.
      int count = a.count > 0 && a.count <= 64 ? (int)a.count : 0;
      bool x = a.style == "x";
      rc = x ? parse_delim_hex_addr(s, b, err, sizeof err, count)
             : parse_delim_dec_addr(s, b, err, sizeof err, count);
      if (!rc) {
        // The delimiter applies to the output alone, since neither parser is given one. Just its
        // first character counts, and an empty --delim means a dot.
        int n = format_delim_addr(out, sizeof out, b, a.delim.empty() ? '.' : a.delim[0], count,
                                  x ? 'x' : 'd');
        size_t l = strlen(out);
        snprintf(out + l, sizeof out - l, " %d", n);
      }
    }
    if (rc) {
      fail_line(rc, err);
      worst = rc;
    } else {
      printf("%s\n", out);
    }
  }
  return worst ? 1 : 0;
}

#ifdef QPARSE_HAVE_IF
// Both callers run this before their first interface call, so the model is set when names are
// looked at. --product wins over QUARN_SYSCTL_FILE.
void choose_platform(const Args &a) {
  if (!a.product.empty())
    sysctl_shim_set_str("hw.product.model", a.product.c_str());
  else if (!getenv("QUARN_SYSCTL_FILE"))
    sysctl_shim_set_str("hw.product.model", "5");
}

int cmd_if(const Args &a) {
  choose_platform(a);
  int worst = 0;
  for (const auto &w : a.words) {
    parsed_interface_t p;
    char err[256] = "";
    int rc = parse_interface(w.c_str(), (uint32_t)a.flags, (uint32_t)a.clear, &p, err, sizeof err);
    if (rc) {
      fail_line(rc, err);
      worst = rc;
      continue;
    }
    printf("rc 0 type %s fpc %d pic %d port %d", p.type, p.fpc, p.pic, p.port);
    if (p.channel_levels > 0) {
      printf(" channels");
      // The second bound stops a larger channel_levels from running past PARSED_IF_MAX_CHANNELS
      // entries. Channels 1 and 2 print as " channels 1:2".
      for (int i = 0; i < p.channel_levels && i < PARSED_IF_MAX_CHANNELS; i++)
        printf("%c%d", i ? ':' : ' ', p.channels[i]);
    }
    if (p.direction[0]) printf(" direction %s", p.direction);
    printf(" unit %d\n", p.unit);
  }
  return worst ? 1 : 0;
}

// --resolve takes over the whole call and words are then ignored. Its status is 0 when found, and
// 1 when not found or when the map cannot be opened.
int cmd_alias(const Args &a) {
  choose_platform(a);
  if (!a.resolve.empty()) {
    FILE *fp = nullptr;
    // fopen runs only if --map was given; otherwise fp stays NULL and the look-up gets no map
    // file.
    if (!a.map.empty() && !(fp = fopen(a.map.c_str(), "r"))) {
      perror(a.map.c_str());
      return 1;
    }
    char ifname[64] = "";
    int found = ifalias_to_ifl(a.resolve.c_str(), ifname, sizeof ifname, a.candidate, fp);
    if (fp) fclose(fp);
    // ifname goes to both formats; the "0" one has no conversion, and printf ignores surplus
    // arguments.
    printf(found ? "1 %s\n" : "0\n", ifname);
    return found ? 0 : 1;
  }
  for (size_t i = 0; i < a.words.size(); i++)
    printf("%s%d", i ? " " : "", is_interface_alias(a.words[i].c_str()) ? 1 : 0);
  printf("\n");
  return 0;
}
#endif

// The exit status is the library call's own return value, and the text is printed whatever that
// value is.
int cmd_xml(const std::string &cmd, const Args &a) {
  if (a.words.size() != 1) return usage();
  const std::string &in = a.words[0];
  if (cmd == "xml-escape") {
    // Eight output bytes for each input byte, plus the NUL: 5 characters give 41 bytes, an empty
    // text gives 1.
    size_t need = in.size() * 8 + 1;
    std::vector<char> out(need);
    int rc = xml_escape(out.data(), (int)need, in.c_str(), a.quote, (int)a.flags);
    printf("%s\n", out.data());
    return rc;
  }
  // The two calls below take a writable buffer, so the word is copied; begin to end leaves out the
  // NUL, which is added by hand.
  std::vector<char> buf(in.begin(), in.end());
  buf.push_back('\0');
  if (cmd == "xml-unescape") {
    int rc = xml_unescape(buf.data(), buf.size(), buf.data());
    printf("%s\n", buf.data());
    return rc;
  }
  char *entries[64];
  int rc = xml_parse_attributes(entries, 64, buf.data());
  printf("rc %d\n", rc);
  // Read as name and value pairs up to a NULL name. The i + 1 bound keeps the last value, at index
  // 63, inside the array.
  for (int i = 0; i + 1 < 64 && entries[i]; i += 2)
    printf("%s=%s\n", entries[i], entries[i + 1]);
  return rc;
}

// r stays NULL when an operation fails, which prints "NULL" and gives status 1.
int cmd_unrd(const Args &a) {
  if (a.words.size() != 2) return usage();
  const std::string &op = a.words[0], &text = a.words[1];
  const char *master = a.have_master ? a.master.c_str() : nullptr;
  char out[4096];
  const char *r = nullptr;
  if (op == "encode") {
    r = unrd_encode_password(master, text.c_str(), out, sizeof out);
  } else if (op == "decode") {
    r = unrd_decode_password(master, text.c_str(), out, sizeof out);
  } else if (op == "bencode") { // hex bytes in
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
      b.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    r = unrd_binary_encode(b.data(), b.size(), out, sizeof out);
  } else if (op == "bdecode") { // hex bytes out
    uint8_t b[2048];
    // The result serves only as a success flag, so the byte count comes from decoding the text a
    // second time as a string and counting five bits for each character: 16 characters give 16 * 5
    // / 8 = 10 bytes.
    if (unrd_binary_decode(text.c_str(), b, sizeof b)) {
      std::string t(text);
      // Static because r points into it and is printed after this block has ended.
      static std::string s;
      char tmp[4096];
      unrd_reversible_decode(t.c_str(), tmp, sizeof tmp);
      s = hex(b, strlen(tmp) * 5 / 8);
      r = s.c_str();
    }
  } else {
    return usage();
  }
  printf("%s\n", r ? r : "NULL");
  // out may hold a decoded password. The wipe follows the print because r can point into out, and
  // explicit_bzero is not optimised away as a plain memset could be.
  explicit_bzero(out, sizeof out);
  return r ? 0 : 1;
}

} // namespace

// Options are parsed before the command name is looked at, so a bad option ends in usage() for
// every command. Built without QPARSE_HAVE_IF, if and alias end there too.
int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  Args a;
  if (!parse_args(argc, argv, 2, &a)) return usage();
  if (cmd == "ip") return cmd_ip(a);
  if (cmd == "mac" || cmd == "esi" || cmd == "iso" || cmd == "sysid" || cmd == "rd" ||
      cmd == "atmvpn" || cmd == "delim")
    return cmd_simple(cmd, a);
#ifdef QPARSE_HAVE_IF
  if (cmd == "if") return cmd_if(a);
  if (cmd == "alias") return cmd_alias(a);
#endif
  if (cmd == "xml-escape" || cmd == "xml-unescape" || cmd == "xml-attrs") return cmd_xml(cmd, a);
  if (cmd == "unrd") return cmd_unrd(a);
  return usage();
}
