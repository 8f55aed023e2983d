// rtsock-cli: the interface commands (lookups, requests, the tracker).
// Lookups print their text or "-1 errno=NAME(N)", requests "result=0" or
// "result=NAME(N)".
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <quarn/rts_sys.h>
#include <quarn/rtslib_if.h>

#include "errno_name.h"
#include "rtsock_cli_if.h"

namespace {

// Options keep each value in the order given, because unnum applies every --register in turn,
// while get() takes only the last one.
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::vector<std::string>> opt; // --name -> values
  bool has(const std::string &k) const { return opt.count(k) > 0; }
  std::string get(const std::string &k) const {
    auto it = opt.find(k);
    return it == opt.end() || it->second.empty() ? "" : it->second.back();
  }
};

// Status 2 marks a bad command line, apart from the 1 of a failed call. Being [[noreturn]], it
// lets socket_of() end on this call without a return.
[[noreturn]] void usage_exit(const char *msg) {
  fprintf(stderr, "rtsock-cli: %s\n", msg);
  exit(2);
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. strtoul() would turn -1 into
// a huge value instead of failing, hence the test for a minus sign. errno is cleared first because
// strtoul() sets it on overflow and leaves it alone on success. With max 255, "0xff" passes and
// "256" exits.
uint32_t num(const std::string &s, uint32_t max = 0xffffffffu) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (errno || s.empty() || *end || s[0] == '-' || v > max) usage_exit(("bad number " + s).c_str());
  return (uint32_t)v;
}

// Cuts the leading "errno=", which leaves NAME(N), or ?(N) for a code without a known name.
std::string err_text(int e) {
  std::string t = rtstools::errno_text(e); // errno=NAME(N)
  return t.substr(strlen("errno="));
}

// Only -1 is a failure. Index lookups pass the index itself as r, so any other value prints the
// text and gives status 0.
int lookup_result(int r, const std::string &text) {
  if (r == -1) {
    printf("-1 %s\n", rtstools::errno_text(errno).c_str());
    return 1;
  }
  printf("%s\n", text.c_str());
  return 0;
}

// Two styles of failure meet here: -1 means the code is in errno, while any other nonzero value is
// the code itself.
int request_result(int r) {
  if (r == 0) {
    printf("result=0\n");
    return 0;
  }
  if (r == -1)
    printf("result=-1 %s\n", rtstools::errno_text(errno).c_str());
  else
    printf("result=%s\n", err_text(r).c_str());
  return 1;
}

// Trailing newlines are cut and one is put back, so "a\n\n" prints as a single line. The flush
// makes a report show at once even when stdout is a pipe.
void print_report(rtslib_cookie *, void *, uint32_t, const char *text) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n')
    n--;
  printf("%.*s\n", (int)n, text);
  fflush(stdout);
}

// Returns null after a failure. On success the caller must end with rtslib_close(). The callback
// is installed before rtslib_set_defaults(), so reports made while connecting are printed as well.
rtslib_cookie *connect() {
  rtslib_cookie *h = rtslib_cookie_create();
  if (!h) return nullptr;
  h->err_cb = print_report; // never the exiting default
  h = rtslib_set_defaults(h, 3);
  if (!h) printf("connection failed: %s\n", rtstools::errno_text(errno).c_str());
  return h;
}

// Two digits make a byte: "0aff" gives 0x0a, 0xff. A pair such as "0g" exits because strtoul()
// stops before its end.
std::vector<uint8_t> unhex(const std::string &s) {
  if (s.size() % 2) usage_exit("odd number of hex digits");
  std::vector<uint8_t> b;
  for (size_t i = 0; i < s.size(); i += 2) {
    char d[3] = {s[i], s[i + 1], 0}, *end;
    unsigned long v = strtoul(d, &end, 16);
    if (*end) usage_exit("bad hex");
    b.push_back((uint8_t)v);
  }
  return b;
}

// "B:D" of the tracker's registrations.
void pair_of(const std::string &s, uint32_t *b, uint32_t *d) {
  // Splits at the first colon: "5:9" gives 5 and 9, while "5:9:1" exits because num() refuses
  // "9:1".
  size_t c = s.find(':');
  if (c == std::string::npos) usage_exit("B:D expected");
  *b = num(s.substr(0, c));
  *d = num(s.substr(c + 1));
}

// data is not an address but the B number given at registration, so the output shows which
// registration was reached.
void on_unnum(void *data, uint32_t op, uint32_t family, const uint8_t *, uint32_t, uint32_t) {
  printf("callback data=%lu op=%u family=%u\n", (unsigned long)(uintptr_t)data, op, family);
}

// Runs the tracker on one made-up event. All --register pairs are applied before all --remove
// pairs, whatever their order on the command line. A pair that fails sets rc to 1 but does not
// stop the run, so the event still meets the registrations that worked.
int unnum(const Args &a) {
  std::string ev = a.get("--event");
  size_t c = ev.find(':');
  if (c == std::string::npos) usage_exit("--event inet|inet6:D expected");
  std::string fam = ev.substr(0, c);
  if (fam != "inet" && fam != "inet6") usage_exit("--event inet|inet6:D expected");
  uint8_t family = fam == "inet" ? RTS_AF_INET : RTS_AF_INET6;
  uint32_t donor = num(ev.substr(c + 1));
  rtslib_cookie *h = connect();
  if (!h) return 1;
  // Stand in for the asynchronous reader: a context with no handlers.
  h->async_ctx = static_cast<rtslib_async_ctx *>(calloc(1, sizeof(rtslib_async_ctx)));
  int rc = 0;
  if (int r = rtslib_unnum_ifa_register_callback(h, on_unnum)) {
    printf("register callback -> %s\n", err_text(r).c_str());
    rtslib_close(h);
    return 1;
  }
  auto each = [&](const char *key, uint8_t add) {
    auto it = a.opt.find(key);
    if (it == a.opt.end()) return;
    for (auto &v : it->second) {
      uint32_t b, d;
      pair_of(v, &b, &d);
      int r = rtslib_unnum_ifa_register_interest(h, b, d, family, add,
                                                 reinterpret_cast<void *>((uintptr_t)b));
      printf("%s %s -> %s\n", add ? "register" : "remove", v.c_str(),
             r == 0    ? "0"
             : r == -1 ? "-1"
                       : err_text(r).c_str());
      if (r) rc = 1;
    }
  };
  each("--register", 1);
  each("--remove", 0);
  // An address-add message for the donor. m.local.addr points at the stack array below, which
  // stays in scope until after the report. inet uses its first 4 bytes, inet6 all 16 including the
  // zero tail.
  ifa_msg m{};
  m.header.rtsh_type = RTM_TYPE_IFADDR;
  m.header.rtsh_op = RTM_OP_ADD;
  m.idx.value = donor;
  m.af = family;
  uint8_t addr[16] = {192, 0, 2, 1};
  m.local.addr = addr;
  m.local.addr_len = family == RTS_AF_INET ? 4 : 16;
  m.local.plen = family == RTS_AF_INET ? 32 : 128;
  if (rtslib_unnum_ifa_save_msg(h, &m) != 0) {
    printf("event not saved\n");
    rc = 1;
  }
  rtslib_unnum_ifa_report(h);
  rtslib_close(h);
  return rc;
}

int socket_of(const std::string &kind) {
  if (kind == "unix") return socket(AF_UNIX, SOCK_STREAM, 0);
  if (kind == "inet") return socket(AF_INET, SOCK_DGRAM, 0);
  if (kind == "inet6") return socket(AF_INET6, SOCK_DGRAM, 0);
  usage_exit("--socket unix|inet|inet6 expected");
}

} // namespace

// The null entry ends the walk in is_if_command(). A name added here also needs a branch in
// if_main(), whose last else takes whatever is left as ifdsm-async.
const char *const kIfCommands[] = {
    "ifname",    "ifindex",     "lr",          "underlying", "subset-iif-get",    "subset-iif-set",
    "setsendif", "nametoindex", "indextoname", "ifdm-add",   "ifdm-change-flags", "ifdsm-async",
    "unnum",     nullptr};

bool is_if_command(const std::string &cmd) {
  for (const char *const *c = kIfCommands; *c; c++)
    if (cmd == *c) return true;
  return false;
}

// Lookups, subset-iif and setsendif commands return without a cookie, unnum opens its own, and
// only the last three commands share the connection made further down.
int if_main(int argc, char **argv) {
  std::string cmd = argv[1];
  Args a;
  for (int i = 2; i < argc; i++) {
    std::string s = argv[i];
    // --clear is the one option without a value; the "1" only makes has() true.
    if (s == "--clear") {
      a.opt[s].push_back("1");
    } else if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
      if (i + 1 >= argc) usage_exit((s + " needs a value").c_str());
      a.opt[s].push_back(argv[++i]);
    } else {
      a.pos.push_back(s);
    }
  }
  // Must run before a.pos is indexed, so that a missing argument exits instead of reading past the
  // vector.
  auto need = [&](size_t n) {
    if (a.pos.size() != n) usage_exit(("wrong arguments for " + cmd).c_str());
  };
  // Zeroed and one byte longer than the largest size passed with it, so it stays a terminated
  // string even if a lookup writes nothing or fills that size.
  char buf[RTSLIB_IFNAME_LEN + 1] = {};
  if (cmd == "ifname") {
    need(1);
    uint32_t size =
        a.has("--bufsize") ? num(a.get("--bufsize"), RTSLIB_IFNAME_LEN) : RTSLIB_IFNAME_LEN;
    int r = ifl_getnamebyifindex(num(a.pos[0]), buf, size);
    return lookup_result(r, buf);
  }
  if (cmd == "ifindex" || cmd == "lr") {
    need(1);
    int r = cmd == "ifindex" ? ifl_getindexbyifname(a.pos[0].c_str())
                             : ifl_getlrindexbyifindex(num(a.pos[0]));
    return lookup_result(r, std::to_string(r));
  }
  if (cmd == "underlying") {
    need(1);
    int r = ifl_get_underlying_device_byifindex(num(a.pos[0]), buf, RTSLIB_IFNAME_LEN);
    return lookup_result(r, buf);
  }
  if (cmd == "subset-iif-get") {
    need(2);
    uint8_t v = 0;
    int r = ifl_get_subset_iif(num(a.pos[0]), num(a.pos[1]), &v);
    if (r == 0) {
      printf("result=0 value=%u\n", v);
      return 0;
    }
    return request_result(r);
  }
  if (cmd == "subset-iif-set") {
    need(3);
    return request_result(
        ifl_set_subset_iif(num(a.pos[0]), num(a.pos[1]), (uint8_t)num(a.pos[2], 255)));
  }
  if (cmd == "setsendif") {
    need(0);
    int s = socket_of(a.get("--socket"));
    if (s < 0) {
      printf("socket: %s\n", rtstools::errno_text(errno).c_str());
      return 1;
    }
    int r = ifl_setsendifbyifindex(s, num(a.get("--index")));
    int level, opt;
    uint32_t idx;
    std::string text = "0";
    // The details are added only when a recorded call can be read back; otherwise a success prints
    // a plain 0.
    if (r == 0 && rts_sys_send_ifl_recorded(s, &level, &opt, &idx) == 0)
      text += " level=" + std::to_string(level) + " option=" + std::to_string(opt) +
              " index=" + std::to_string(idx);
    close(s);
    return lookup_result(r, text);
  }
  if (cmd == "nametoindex") {
    need(1);
    unsigned idx = rtslib_if_nametoindex(a.pos[0].c_str());
    // Zero means not found here, so it is mapped to the -1 that lookup_result() takes as failure.
    return lookup_result(idx ? (int)idx : -1, std::to_string(idx));
  }
  if (cmd == "indextoname") {
    need(1);
    char *p = rtslib_if_indextoname(num(a.pos[0]), buf);
    return lookup_result(p ? 0 : -1, buf);
  }
  if (cmd == "unnum") return unnum(a);

  rtslib_cookie *h = connect();
  if (!h) return 1;
  int r;
  if (cmd == "ifdm-add") {
    need(1);
    std::vector<uint8_t> tlvs = unhex(a.get("--tlvs"));
    ifmedia media{};
    r = rtslib_ifdm_add_with_tlvs(h, a.pos[0].c_str(), (uint16_t)num(a.get("--index"), 0xffff), 0,
                                  0, 0, &media, nullptr, nullptr, tlvs.data(),
                                  (uint32_t)tlvs.size());
  } else if (cmd == "ifdm-change-flags") {
    need(1);
    r = rtslib_ifdm_change_flags(h, (uint16_t)num(a.pos[0], 0xffff), num(a.get("--flags")),
                                 a.has("--clear") ? 1 : 0);
  } else { // ifdsm-async
    // --kind and --op are required, since num() exits without them; --index, --sel and --context
    // fall back to 0.
    need(1);
    r = async_rtslib_ifdsm_get_by_index_kernel(
        h, (uint16_t)num(a.get("--kind"), 0xffff),
        (uint16_t)num(a.has("--index") ? a.get("--index") : "0", 0xffff), a.pos[0].c_str(),
        (uint8_t)num(a.has("--sel") ? a.get("--sel") : "0", 255), (uint8_t)num(a.get("--op"), 255),
        num(a.has("--context") ? a.get("--context") : "0"));
  }
  // Printed before the close, while errno still belongs to the request.
  int rc = request_result(r);
  rtslib_close(h);
  return rc;
}
