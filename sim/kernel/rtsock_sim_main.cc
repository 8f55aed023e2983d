// rtsock-sim: the stand-in routing-socket kernel as its own process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quarn/rtsock_sim.h>

#include "errno_name.h"

namespace {

// Turns command-line options into one configuration, then runs a server on the given path until a
// signal arrives. Options take effect in the order given, and a bad value ends the process before
// any socket or file is touched. A pipe links signals to the server: the handler writes a byte to
// one end and the server polls the other. The exit status is 0 after a signalled stop or for help,
// 2 for usage errors, 3 when the path is already taken and 1 for other failures.
int g_stop[2] = {-1, -1};

// Does nothing but write(), which is allowed in a signal handler. The pipe is non-blocking, so a
// full one cannot hang the handler, and the result can be ignored because a full pipe already
// holds a byte that stops the server.
void on_signal(int) {
  char b = 1;
  ssize_t n = write(g_stop[1], &b, 1);
  (void)n;
}

void usage(FILE *f) {
  fputs("usage: rtsock-sim --socket PATH [options]\n"
        "  --vector-byte I=V     byte I of the version vector becomes V (repeatable)\n"
        "  --vector-len N        return N bytes of version vector (at most 130)\n"
        "  --dump-requests FILE  append every message received to FILE\n"
        "  --reply-seq-delta D   add D to the sequence number of raw replies\n"
        "  --reply-size N        raw replies are N bytes long\n"
        "  --reply-msglen N      raw replies state N as their length\n"
        "  --no-reply            answer no message\n"
        "  --short-write N       take only N bytes of each message\n"
        "  --write-errno E       refuse every message with errno E (name or number)\n"
        "  --version-errno E     fail the version option with errno E\n"
        "  --setopt-errno E      fail every set option with errno E\n"
        "  --reply-dialect D     enveloped replies in idr, tlv or same (default)\n"
        "  --bulk-refuse K:E     bulk mode: refuse the K-th message (from 0) with errno E\n"
        "  --pack-replies N      bulk mode: N replies per packet\n"
        "  --dump-enveloped N    the interface dump holds N kind-0 messages\n"
        "  --dump-raw N          the interface dump holds N raw type-6 messages\n"
        "  --arrival ADDR=INDEX  connections to local address ADDR arrived on interface INDEX\n"
        "  --tcp-opt-errno O=E   fail TCP-level option O (128, 256) with errno E\n"
        "  --ifl IDX:DEV:UNIT[:lr=N][:snmp=N][:uidx=N][:subset=N][:flags=N]\n"
        "                        a logical interface (repeatable)\n"
        "  --ifd IDX:NAME[:flags=N]  a physical interface (repeatable)\n"
        "  --iff IFL:AF[:flags=N]    an interface family (repeatable)\n"
        "  --rtb NAME:AF:TID:LRID    a routing table (repeatable)\n"
        "  --unsolicited K       queue a message of kind K before each reply\n",
        f);
}

// Accepts a whole string within [lo, hi] and leaves *out alone on failure. Base 0 means "0x10" is
// 16 and "010" is 8, while "12x" fails because *end is not the terminator. errno is cleared first
// since strtol sets it on overflow but does not reset it on success.
bool parse_long(const char *s, long lo, long hi, long *out) {
  char *end;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno || *s == '\0' || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

} // namespace

int main(int argc, char **argv) {
  rts::sim::Config cfg;
  std::string path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument by advancing the loop's own index, so each branch may call it only
    // once per option. It exits when nothing follows.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "rtsock-sim: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    // Does not return. The branches rely on this and go on to use their parsed values without a
    // further check.
    auto bad = [&](const char *v) {
      fprintf(stderr, "rtsock-sim: bad value for %s: %s\n", a.c_str(), v);
      exit(2);
    };
    long n;
    if (a == "--socket") {
      path = value();
    } else if (a == "--vector-byte") {
      const char *v = value();
      std::string s = v;
      size_t eq = s.find('=');
      long idx = 0, byte = 0;
      // The text splits at the first '='. Without one the test stops early, before substr is given
      // npos.
      if (eq == std::string::npos || !parse_long(s.substr(0, eq).c_str(), 0, 129, &idx) ||
          !parse_long(s.substr(eq + 1).c_str(), 0, 255, &byte))
        bad(v);
      // An index past the end grows the vector with zeros: on a vector of 110 bytes, "115=7" makes
      // it 116 long with bytes 110 to 114 zero.
      if ((size_t)idx >= cfg.vector.size()) cfg.vector.resize(idx + 1, 0);
      cfg.vector[idx] = (uint8_t)byte;
    } else if (a == "--vector-len") {
      const char *v = value();
      if (!parse_long(v, 0, 130, &n)) bad(v);
      // Order matters. A length of 50 given after "60=1" cuts that byte off again; given before
      // it, the vector ends up 61 bytes long.
      cfg.vector.resize(n, 0);
    } else if (a == "--dump-requests") {
      cfg.dump_path = value();
    } else if (a == "--reply-seq-delta") {
      const char *v = value();
      if (!parse_long(v, -0x7fffffffL, 0x7fffffffL, &n)) bad(v);
      cfg.reply_seq_delta = (int)n;
    } else if (a == "--reply-size") {
      const char *v = value();
      if (!parse_long(v, 1, 4 << 20, &n)) bad(v);
      cfg.reply_size = (uint32_t)n;
    } else if (a == "--reply-msglen") {
      const char *v = value();
      // The full 32-bit range is allowed, 0 included, which is why the field is a signed 64-bit
      // value with -1 for "leave the length alone".
      if (!parse_long(v, 0, 0xffffffffL, &n)) bad(v);
      cfg.reply_msglen = n;
    } else if (a == "--no-reply") {
      cfg.no_reply = true;
    } else if (a == "--short-write") {
      const char *v = value();
      if (!parse_long(v, 0, 0x7fffffffL, &n)) bad(v);
      cfg.short_write = n;
    } else if (a == "--write-errno" || a == "--version-errno" || a == "--setopt-errno") {
      const char *v = value();
      int e = rtstools::errno_value(v);
      if (e < 0) bad(v);
      (a == "--write-errno"     ? cfg.write_errno
       : a == "--version-errno" ? cfg.version_errno
                                : cfg.setopt_errno) = e;
    } else if (a == "--reply-dialect") {
      std::string v = value();
      if (v == "idr")
        cfg.reply_dialect = rts::sim::Config::kIdr;
      else if (v == "tlv")
        cfg.reply_dialect = rts::sim::Config::kTlv;
      else if (v == "same")
        cfg.reply_dialect = rts::sim::Config::kSame;
      else
        bad(v.c_str());
    } else if (a == "--bulk-refuse") {
      const char *v = value();
      std::string s = v;
      size_t colon = s.find(':');
      long k = 0;
      // "3:5" refuses the message at position 3, the fourth one, with errno 5. A missing colon
      // yields -1, which the next test rejects before it looks at the position.
      int e = colon == std::string::npos ? -1 : rtstools::errno_value(s.substr(colon + 1));
      if (e < 0 || !parse_long(s.substr(0, colon).c_str(), 0, 0x7fffffffL, &k)) bad(v);
      cfg.bulk_refuse = k;
      cfg.bulk_refuse_errno = e;
    } else if (a == "--pack-replies" || a == "--dump-enveloped" || a == "--dump-raw") {
      const char *v = value();
      // At least one reply must go into a packet, but a dump of zero messages is valid.
      if (!parse_long(v, a == "--pack-replies" ? 1 : 0, 100000, &n)) bad(v);
      (a == "--pack-replies"     ? cfg.pack_replies
       : a == "--dump-enveloped" ? cfg.dump_enveloped
                                 : cfg.dump_raw) = (uint32_t)n;
    } else if (a == "--rtb") {
      const char *v = value();
      rts::sim::Rtb t;
      if (!rts::sim::parse_rtb(v, &t)) bad(v);
      cfg.rtbs.push_back(t);
    } else if (a == "--arrival") {
      const char *v = value();
      std::string s = v;
      size_t eq = s.find('=');
      // Parsing serves only to check the address and its binary form is thrown away; 16 bytes hold
      // either family.
      unsigned char probe[16];
      if (eq == std::string::npos || !parse_long(s.substr(eq + 1).c_str(), 0, 0xffffffffL, &n) ||
          (inet_pton(AF_INET, s.substr(0, eq).c_str(), probe) != 1 &&
           inet_pton(AF_INET6, s.substr(0, eq).c_str(), probe) != 1))
        bad(v);
      // The address is kept as typed, so another spelling of the same IPv6 address makes a
      // separate key. Repeating a key replaces its index.
      cfg.arrival[s.substr(0, eq)] = (uint32_t)n;
    } else if (a == "--tcp-opt-errno") {
      const char *v = value();
      std::string s = v;
      size_t eq = s.find('=');
      long opt = 0;
      int e = eq == std::string::npos ? -1 : rtstools::errno_value(s.substr(eq + 1));
      if (e < 0 || !parse_long(s.substr(0, eq).c_str(), 0, 0xffff, &opt)) bad(v);
      cfg.tcp_opt_errno[(int)opt] = e;
    } else if (a == "--ifl" || a == "--ifd" || a == "--iff") {
      const char *v = value();
      bool ok;
      if (a == "--ifl") {
        rts::sim::Ifl x;
        ok = rts::sim::parse_ifl(v, &x);
        // Stored before the result is checked, which does no harm because a bad value ends the
        // process below.
        cfg.ifls.push_back(x);
      } else if (a == "--ifd") {
        rts::sim::Ifd x;
        ok = rts::sim::parse_ifd(v, &x);
        cfg.ifds.push_back(x);
      } else {
        rts::sim::Iff x;
        ok = rts::sim::parse_iff(v, &x);
        cfg.iffs.push_back(x);
      }
      if (!ok) bad(v);
    } else if (a == "--unsolicited") {
      const char *v = value();
      if (!parse_long(v, 0, 108, &n)) bad(v);
      cfg.unsolicited = (int)n;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "rtsock-sim: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (path.empty()) {
    usage(stderr);
    return 2;
  }
  if (!cfg.dump_path.empty()) {
    // Start with an empty record; never through a link.
    int fd =
        open(cfg.dump_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      fprintf(stderr, "rtsock-sim: %s: %s\n", cfg.dump_path.c_str(), strerror(errno));
      return 1;
    }
    // Only the truncation was wanted here; the sessions get the path through the configuration.
    close(fd);
  }
  // Must exist before the handlers are installed, because the handler writes to g_stop[1].
  if (pipe2(g_stop, O_CLOEXEC | O_NONBLOCK) < 0) {
    perror("rtsock-sim: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaction(s, &sa, nullptr);
  // Writing to a closed pipe, such as a stderr nobody reads, now fails with EPIPE instead of
  // killing the process before the socket path is removed.
  signal(SIGPIPE, SIG_IGN);

  int rc;
  {
    // The inner block makes the server's destructor run before the stop pipe is closed, on the
    // early return as well.
    rts::sim::Server server(cfg);
    std::string err;
    if (int e = server.start(path, &err)) {
      fprintf(stderr, "rtsock-sim: %s\n", err.c_str());
      return e == EADDRINUSE || e == EEXIST ? 3 : 1;
    }
    rc = server.run(g_stop[0]);
    if (rc) fprintf(stderr, "rtsock-sim: %s\n", strerror(rc));
  } // closes every socket and removes the path
  close(g_stop[0]);
  close(g_stop[1]);
  return rc ? 1 : 0;
}
