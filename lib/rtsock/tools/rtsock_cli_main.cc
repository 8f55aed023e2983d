// rtsock-cli: client calls against a routing socket (the stand-in kernel
// named by RTSOCK_SIM_SOCKET). Reports of the library are printed as they
// come; the exit status is 0 on success and 1 on failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quarn/rtslib.h>
#include <quarn/rtslib_idl.h>

#include "errno_name.h"

#include "rtsock_cli_if.h"
#include <quarn/rts_ifsm.h>

// This function has external linkage, while the interface commands keep one of the same name in an
// unnamed namespace, so the two do not clash at link time. n ends up as the length without
// trailing newlines, and the format adds exactly one back.
void print_report(rtslib_cookie *, void *, uint32_t, const char *text) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n')
    n--;
  printf("%.*s\n", (int)n, text);
  fflush(stdout);
}

namespace {

// The stream is a parameter because --help writes to stdout and returns 0, while a bad command
// line writes to stderr and returns 2.
void usage(FILE *f) {
  fputs("usage: rtsock-cli COMMAND [ARG] [options]\n"
        "  open                      connect and pass the version handshake\n"
        "  seq                       print the next sequence number of a new connection\n"
        "  iflsm-by-name NAME        statistics of a logical interface by device name\n"
        "  iflsm-by-index INDEX      statistics of a logical interface by index\n"
        "  iflsm-clear INDEX         clear the statistics of a logical interface\n"
        "  ifsm-get SEQ [--op OP]    the interface-state journal entry at SEQ\n"
        "  iflsm-async NAME          send an asynchronous statistics request\n"
        "  sync-mode M...            set the sync mode, one call per argument\n"
        "  bulk --count N            send N kind-0 messages as one bulk vector\n"
        "       [--reply all|none|odd] [--size B]\n"
        "  dump --what W             dump the kernel's interface table into a list\n"
        "  decode-hex HEX            decode an enveloped message\n"
        "interface commands (lookups print the text or -1 errno=NAME(N)):\n"
        "  ifname IDX [--bufsize N]  ifindex NAME  lr IDX  underlying IDX\n"
        "  subset-iif-get IDX N  subset-iif-set IDX N V\n"
        "  setsendif --index I --socket unix|inet|inet6\n"
        "  nametoindex NAME  indextoname IDX\n"
        "  ifdm-add NAME --index I [--tlvs HEX]  ifdm-change-flags I --flags F [--clear]\n"
        "  ifdsm-async NAME --op O --kind K [--index I --sel S --context C]\n"
        "  unnum --register B:D ... [--remove B:D] --event inet|inet6:D\n"
        "options: --sender N (3), --unit U, --sel S, --op O (4), --index I, --context C,\n"
        "         --stats (statistics connection with an asynchronous context)\n",
        f);
}

// Returns false instead of exiting, so each caller words its own message, and writes *out only on
// success. Base 0 reads 10, 0xa and 012 all as ten or its octal equal, that is 10, 10 and 10. A
// leading minus is refused by hand, since strtoul() would wrap -1 to a huge value, and errno is
// cleared first so that only this call's overflow is seen.
bool parse_u32(const char *s, uint32_t max, uint32_t *out) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(s, &end, 0);
  if (errno || *s == '\0' || *end != '\0' || *s == '-' || v > max) return false;
  *out = (uint32_t)v;
  return true;
}

// -2 is not an errno value, so it gets its own wording. The result is 1 in both cases, which lets
// callers write rc = fail(cmd, r).
int fail(const std::string &cmd, int r) {
  if (r == -2)
    printf("%s: sequence mismatch (-2)\n", cmd.c_str());
  else
    printf("%s: %s\n", cmd.c_str(), rtstools::errno_text(r).c_str());
  return 1;
}

// memcpy() reads the two 32-bit fields in host byte order without asking msg to be aligned; type
// and op are single bytes. The message stays with the caller, who frees it afterwards.
void print_reply(const std::string &cmd, void *msg) {
  auto *m = static_cast<uint8_t *>(msg);
  uint32_t len, seq;
  memcpy(&len, m + RTSH_OFF_MSGLEN, 4);
  memcpy(&seq, m + RTSH_OFF_SEQ, 4);
  printf("%s: reply type %u op %u seq %u length %u\n", cmd.c_str(), m[RTSH_OFF_TYPE],
         m[RTSH_OFF_OP], seq, len);
}

// Decodes an enveloped message given in hex; needs no connection.
int decode_hex(const std::string &hex) {
  std::vector<uint8_t> b;
  // Bad hex returns 2 like other usage errors, before a cookie exists; a message that does not
  // decode returns 1.
  if (hex.size() % 2) {
    fprintf(stderr, "rtsock-cli: odd number of hex digits\n");
    return 2;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    char d[3] = {hex[i], hex[i + 1], 0};
    char *end;
    unsigned long v = strtoul(d, &end, 16);
    if (*end) {
      fprintf(stderr, "rtsock-cli: bad hex %s\n", d);
      return 2;
    }
    b.push_back((uint8_t)v);
  }
  // This cookie is never connected, so it ends with rtslib_cookie_destroy() rather than the
  // rtslib_close() that main() uses.
  rtslib_cookie *h = rtslib_cookie_create();
  if (!h) return 1;
  h->err_cb = print_report;
  void *msg = nullptr;
  int r = rtslib_msg_idl_decode(h, b.data(), (uint32_t)b.size(), &msg, nullptr);
  if (r) {
    printf("%s\n", rtstools::errno_text(r).c_str());
  } else {
    printf("rc=0\n");
    rtslib_msg_idl_release(h, msg);
  }
  rtslib_cookie_destroy(h);
  return r ? 1 : 0;
}

// A bulk vector of kind-0 messages: those asking a reply are gets, the
// others op 2 (no reply).
int bulk(rtslib_cookie *h, uint32_t count, const std::string &reply, uint32_t size) {
  // Both settings must be made before the write below; a size of 0 leaves the bulk buffer as the
  // library has it.
  if (rtslib_set_sync_mode(h, RTS_SYNC_BULK_ENABLE) != 0) return 1;
  if (size && rtslib_set_bulk_buffer(h, size) != 0) return 1;
  // Sized once and never grown, because iov holds pointers into msgs and into itself.
  std::vector<rts_base> msgs(count);
  std::vector<rtslib_bulk_iov> iov(count);
  for (uint32_t i = 0; i < count; i++) {
    // "odd" goes by the index from zero: with --count 4, messages 1 and 3 ask for a reply and 0
    // and 2 do not. "none" matches neither test.
    bool ask = reply == "all" || (reply == "odd" && i % 2 == 1);
    msgs[i] = rts_base{};
    msgs[i].hdr.rtsh_op = ask ? RTM_OP_GET : 2;
    rtslib_seq_get_next(h, &msgs[i].hdr.rtsh_seq);
    iov[i].msg = &msgs[i];
    // The slot's own address marks a wanted reply, as no real message can have that address. Null
    // means that no reply is asked for.
    iov[i].reply = ask ? &iov[i].reply : nullptr;
  }
  // r is looked at only after the loop, so a write that fails part way still prints the outcome of
  // each message and releases the replies that did arrive.
  int r = rtslib_msg_writev_idl(h, (int)count, iov.data(), nullptr);
  for (uint32_t i = 0; i < count; i++) {
    // A slot that still holds its own address was asked for but never filled, so it prints as none
    // and must not be released.
    bool got = iov[i].reply && iov[i].reply != &iov[i].reply;
    std::string we = iov[i].write_err ? rtstools::errno_name(iov[i].write_err) : "0";
    printf("%u: write_err=%s reply=%s\n", i, we.c_str(), got ? "ok" : "none");
    if (got) rtslib_msg_idl_release(h, iov[i].reply);
  }
  if (r) return fail("bulk", r);
  return 0;
}

} // namespace

// Arguments are checked in full before the connection is opened, so a usage error returns 2
// without touching the socket. The commands that do connect share one cookie and leave their
// status in rc.
int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") {
    usage(stdout);
    return 0;
  }
  // Must come before the option loop, which would refuse options such as --register as unknown.
  if (is_if_command(cmd)) return if_main(argc, argv);
  std::vector<std::string> pos;
  uint32_t sender = 3, unit = 0, sel = 0, op = RTM_OP_GET, index = 0, context = 0;
  bool stats = false;
  uint32_t count = 0, size = 0, what = 0;
  bool have_count = false, have_what = false;
  std::string reply = "all";
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    // Moving i past the value keeps the loop from taking it for a positional argument. It exits
    // directly because a lambda cannot return from main().
    auto num = [&](uint32_t max, uint32_t *out) {
      if (i + 1 >= argc || !parse_u32(argv[i + 1], max, out)) {
        fprintf(stderr, "rtsock-cli: %s needs a number up to %u\n", a.c_str(), max);
        exit(2);
      }
      i++;
    };
    if (a == "--sender")
      num(255, &sender);
    else if (a == "--unit")
      num(0xffffffffu, &unit);
    else if (a == "--sel")
      num(255, &sel);
    else if (a == "--op")
      num(255, &op);
    else if (a == "--index")
      num(0xffffffffu, &index);
    else if (a == "--context")
      num(0xffffffffu, &context);
    else if (a == "--stats")
      stats = true;
    else if (a == "--count")
      num(0xffff, &count), have_count = true;
    else if (a == "--size")
      num(0xffffffffu, &size);
    else if (a == "--what")
      num(0xffffffffu, &what), have_what = true;
    else if (a == "--reply") {
      if (i + 1 >= argc ||
          (std::string(argv[i + 1]) != "all" && std::string(argv[i + 1]) != "none" &&
           std::string(argv[i + 1]) != "odd")) {
        fprintf(stderr, "rtsock-cli: --reply needs all, none or odd\n");
        return 2;
      }
      reply = argv[++i];
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      // Only words longer than "--" itself get here; a lone "--" or a word with one dash counts as
      // a positional argument.
      fprintf(stderr, "rtsock-cli: unknown option %s\n", a.c_str());
      return 2;
    } else
      pos.push_back(a);
  }
  if (cmd == "decode-hex") {
    if (pos.size() != 1) {
      usage(stderr);
      return 2;
    }
    return decode_hex(pos[0]);
  }
  // Commands take exactly one positional argument, except these four with none and sync-mode with
  // one or more.
  bool no_arg = cmd == "open" || cmd == "seq" || cmd == "bulk" || cmd == "dump";
  bool many = cmd == "sync-mode";
  // have_count and have_what tell an option left out from one given as 0. An unknown command
  // passes here if it has one argument, and is refused by name further down.
  if ((many && pos.empty()) || (!many && pos.size() != (no_arg ? 0u : 1u)) ||
      (cmd == "bulk" && !have_count) || (cmd == "dump" && !have_what)) {
    usage(stderr);
    return 2;
  }
  uint32_t idx_arg = 0;
  if ((cmd == "iflsm-by-index" || cmd == "iflsm-clear") &&
      !parse_u32(pos[0].c_str(), 0xffffffffu, &idx_arg)) {
    fprintf(stderr, "rtsock-cli: bad index %s\n", pos[0].c_str());
    return 2;
  }
  // The journal sequence needs a wider type than parse_u32() returns, so its checks are repeated
  // around strtoull().
  unsigned long long jseq = 0;
  if (cmd == "ifsm-get") {
    char *end = nullptr;
    errno = 0;
    jseq = strtoull(pos[0].c_str(), &end, 0);
    if (pos[0].empty() || *end || errno || pos[0][0] == '-') {
      fprintf(stderr, "rtsock-cli: bad sequence number %s\n", pos[0].c_str());
      return 2;
    }
  }
  std::vector<uint32_t> modes;
  // All modes are parsed before connecting, so one bad value in the list means that none is set.
  for (auto &p : pos) {
    uint32_t m;
    if (!many) break;
    if (!parse_u32(p.c_str(), 0xffffffffu, &m)) {
      fprintf(stderr, "rtsock-cli: bad sync mode %s\n", p.c_str());
      return 2;
    }
    modes.push_back(m);
  }
  if (cmd != "open" && cmd != "seq" && cmd != "iflsm-by-name" && cmd != "iflsm-by-index" &&
      cmd != "iflsm-clear" && cmd != "iflsm-async" && cmd != "sync-mode" && cmd != "bulk" &&
      cmd != "dump" && cmd != "ifsm-get") {
    fprintf(stderr, "rtsock-cli: unknown command %s\n", cmd.c_str());
    usage(stderr);
    return 2;
  }

  rtslib_cookie *h = rtslib_cookie_create();
  if (!h) return 1;
  h->err_cb = print_report; // never the exiting default: this tool reports and returns
  h = rtslib_set_defaults(h, (uint8_t)sender);
  if (!h) {
    printf("%s: connection failed: %s\n", cmd.c_str(), rtstools::errno_text(errno).c_str());
    return 1;
  }
  int rc = 0;
  // Nothing is left to do, since rtslib_set_defaults() has already succeeded.
  if (cmd == "open") {
    printf("open: connected\n");
  } else if (cmd == "seq") {
    uint32_t s = 0;
    rtslib_seq_get_next(h, &s);
    printf("%u\n", s);
  } else if (cmd == "iflsm-by-name" || cmd == "iflsm-by-index") {
    // msg is read and freed only after a success. --unit matters only to the lookup by name.
    void *msg = nullptr;
    int r = cmd == "iflsm-by-name"
                ? rtslib_iflsm_get_by_name(h, pos[0].c_str(), unit, (uint8_t)sel, (uint8_t)op, &msg)
                : rtslib_iflsm_get_by_index(h, idx_arg, (uint8_t)sel, (uint8_t)op, &msg);
    if (r) {
      rc = fail(cmd, r);
    } else {
      print_reply(cmd, msg);
      rtslib_msg_free(h, msg);
    }
  } else if (cmd == "ifsm-get") {
    void *msg = nullptr;
    int r = rtslib_ifsm_get(h, jseq, (uint8_t)op, &msg);
    if (r) {
      rc = fail(cmd, r);
    } else {
      // Static, so that a buffer for the longest message does not sit on the stack.
      static char text[RTSLIB_MSG_MAX];
      rtslib_ifsm_print(msg, text, sizeof text, 2);
      fputs(text, stdout);
      rtslib_msg_free(h, msg);
    }
  } else if (cmd == "iflsm-clear") {
    int r = rtslib_iflsm_clear_by_index(h, idx_arg, (uint8_t)sel);
    if (r)
      rc = fail(cmd, r);
    else
      printf("%s: sent\n", cmd.c_str());
  } else if (cmd == "iflsm-async") {
    // With --stats both the context and the mark are set, and the line printed below then shows
    // sequence 0 instead of h->seq.
    if (stats) {
      // Stand in for the asynchronous reader: a context with no handlers.
      h->async_ctx = static_cast<rtslib_async_ctx *>(calloc(1, sizeof(rtslib_async_ctx)));
      rtslib_set_used_by_stats(h, 1);
    }
    int r = async_rtslib_iflsm_get_by_index_kernel(h, index, pos[0].c_str(), (uint8_t)sel,
                                                   (uint8_t)op, context);
    if (r)
      rc = fail(cmd, r);
    else
      printf("%s: sent seq %u\n", cmd.c_str(), (h->async_ctx && h->used_by_stats) ? 0u : h->seq);
  } else if (cmd == "sync-mode") {
    // A mode that fails does not stop the later ones; rc just stays 1.
    for (uint32_t m : modes)
      if (rtslib_set_sync_mode(h, m) != 0) rc = 1;
  } else if (cmd == "bulk") {
    rc = bulk(h, count, reply, size);
  } else if (cmd == "dump") {
    // Only the list's kind and count are printed. It is freed here, and only after a success.
    rtslib_msg_list *l = nullptr;
    int r = rtslib_ifxm_get_all(h, &l, what);
    if (r) {
      rc = fail(cmd, r);
    } else {
      printf("kind=%u count=%u\n", l->kind, l->count);
      rtslib_msg_list_free(h, l);
    }
  }
  // Each branch after connecting falls through to this close, so new branches should set rc rather
  // than return.
  rtslib_close(h);
  return rc;
}
