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

#include "errno_name.h"

namespace {

void print_report(rtslib_cookie *, void *, uint32_t, const char *text) {
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n')
    n--;
  printf("%.*s\n", (int)n, text);
  fflush(stdout);
}

void usage(FILE *f) {
  fputs("usage: rtsock-cli COMMAND [ARG] [options]\n"
        "  open                      connect and pass the version handshake\n"
        "  seq                       print the next sequence number of a new connection\n"
        "  iflsm-by-name NAME        statistics of a logical interface by device name\n"
        "  iflsm-by-index INDEX      statistics of a logical interface by index\n"
        "  iflsm-clear INDEX         clear the statistics of a logical interface\n"
        "  iflsm-async NAME          send an asynchronous statistics request\n"
        "options: --sender N (3), --unit U, --sel S, --op O (4), --index I, --context C,\n"
        "         --stats (statistics connection with an asynchronous context)\n",
        f);
}

bool parse_u32(const char *s, uint32_t max, uint32_t *out) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(s, &end, 0);
  if (errno || *s == '\0' || *end != '\0' || *s == '-' || v > max) return false;
  *out = (uint32_t)v;
  return true;
}

int fail(const std::string &cmd, int r) {
  if (r == -2)
    printf("%s: sequence mismatch (-2)\n", cmd.c_str());
  else
    printf("%s: %s\n", cmd.c_str(), rtstools::errno_text(r).c_str());
  return 1;
}

void print_reply(const std::string &cmd, void *msg) {
  auto *m = static_cast<uint8_t *>(msg);
  uint32_t len, seq;
  memcpy(&len, m + RTSH_OFF_MSGLEN, 4);
  memcpy(&seq, m + RTSH_OFF_SEQ, 4);
  printf("%s: reply type %u op %u seq %u length %u\n", cmd.c_str(), m[RTSH_OFF_TYPE],
         m[RTSH_OFF_OP], seq, len);
}

} // namespace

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
  std::vector<std::string> pos;
  uint32_t sender = 3, unit = 0, sel = 0, op = RTM_OP_GET, index = 0, context = 0;
  bool stats = false;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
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
    else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      fprintf(stderr, "rtsock-cli: unknown option %s\n", a.c_str());
      return 2;
    } else
      pos.push_back(a);
  }
  bool needs_arg = cmd != "open" && cmd != "seq";
  if (pos.size() != (needs_arg ? 1u : 0u)) {
    usage(stderr);
    return 2;
  }
  uint32_t idx_arg = 0;
  if ((cmd == "iflsm-by-index" || cmd == "iflsm-clear") &&
      !parse_u32(pos[0].c_str(), 0xffffffffu, &idx_arg)) {
    fprintf(stderr, "rtsock-cli: bad index %s\n", pos[0].c_str());
    return 2;
  }
  if (cmd != "open" && cmd != "seq" && cmd != "iflsm-by-name" && cmd != "iflsm-by-index" &&
      cmd != "iflsm-clear" && cmd != "iflsm-async") {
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
  if (cmd == "open") {
    printf("open: connected\n");
  } else if (cmd == "seq") {
    uint32_t s = 0;
    rtslib_seq_get_next(h, &s);
    printf("%u\n", s);
  } else if (cmd == "iflsm-by-name" || cmd == "iflsm-by-index") {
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
  } else if (cmd == "iflsm-clear") {
    int r = rtslib_iflsm_clear_by_index(h, idx_arg, (uint8_t)sel);
    if (r)
      rc = fail(cmd, r);
    else
      printf("%s: sent\n", cmd.c_str());
  } else if (cmd == "iflsm-async") {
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
  }
  rtslib_close(h);
  return rc;
}
