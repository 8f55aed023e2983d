// mgmt-demo: drives the management socket and line-command server.
//   mgmt-demo [--prefix DIR] [--output-bound BYTES:SECONDS] serve SERVICE
//                                                    serve a small command table
//   mgmt-demo [--prefix DIR] [--reply-seconds S] send SERVICE LINE...
//                                                    send lines, print the replies
//                                                    (each reply within S s, 5)
//   mgmt-demo build-cmd [--keyval] [--json] COMMAND  print the command envelope
//   mgmt-demo parse-cmd                              unwrap an envelope from stdin
//   mgmt-demo satoasciif ADDRESS PORT                print an IPv4 address text
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quarn/ms_server.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/sw_version.h"

namespace {

// Runs the management socket library as a small server, as a matching client, or through one-shot
// helpers, chosen by the first word after the options. The server hands its command table to the
// library and stays in the event loop. The client connects, reads the greeting, then sends one
// line at a time and waits for each whole reply before the next. main tests for each option once,
// so options must come in the order it checks them. A bad command line gives exit code 2.
int usage() {
  fprintf(stderr, "usage: mgmt-demo [--prefix dir] [--output-bound bytes:seconds] serve service\n"
                  "       mgmt-demo [--prefix dir] [--reply-seconds s] send service [line...]\n"
                  "       mgmt-demo build-cmd [--keyval] [--json] command\n"
                  "       mgmt-demo parse-cmd\n"
                  "       mgmt-demo satoasciif address port\n");
  return 2;
}

// Skips the four-character what(1) marker when the version line starts with it. The reply also
// carries path[0] and the subcode, so a client can see how its line was parsed.
int show_version(mgmt_sock_t *peer, ms_parse_t *mp, char *) {
  const char *what = sw_version_field(sw_version, SW_VERSION_OFF_WHAT_LINE);
  if (strncmp(what, "@(#)", 4) == 0) what += 4;
  ms_peer_send_reply(peer, 200, 0, "%s [%d.%d]", what, mp->path[0], ms_parse_get_subcode(mp));
  return 0;
}

// The reply has to go out before the handler returns 1, where show_version returns 0.
int quit(mgmt_sock_t *peer, ms_parse_t *, char *) {
  ms_peer_send_reply(peer, 221, 0, "Goodbye");
  return 1;
}

// Each entry has either a subtable or a handler, and a row of nulls ends the table.
const ms_command_t show_table[] = {
    {"version", "Show the software version", 2, nullptr, show_version},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

const ms_command_t commands[] = {
    {"show", "Show information", 1, show_table, nullptr},
    {"quit", "Close the connection", 9, nullptr, quit},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

// mkdir makes one level at a time, so /var comes before /var/run; the prefix itself must already
// exist. An existing directory is fine, and other errors are printed without stopping the server.
// With no prefix nothing is created.
void make_run_dir(const std::string &prefix) {
  if (prefix.empty()) return;
  std::string p = prefix;
  for (const char *part : {"/var", "/var/run"}) {
    p = prefix + part;
    if (mkdir(p.c_str(), 0755) < 0 && errno != EEXIST)
      fprintf(stderr, "mgmt-demo: %s: %s\n", p.c_str(), plat_strerror(errno));
  }
}

// The loop is meant to run until the process ends, so coming back from it also counts as failure.
int serve(const char *service) {
  evContext ctx;
  if (evCreate(&ctx) < 0) return 1;
  ms_init(ctx, service, commands, nullptr);
  evMainLoop(ctx);
  return 1;
}

int g_reply_seconds = 5;

// The next whole line of a reply, waiting at most until end. NULL with the
// reason when the time is up, the input ends, or the server's close cut the
// line (a cut line is no line).
char *reply_line(mgmt_sock_t *msp, std::chrono::steady_clock::time_point end, const char **why) {
  fbuf_t *f = msp->ms_fbp;
  for (;;) {
    // Asks for a line only once its newline is buffered, so fbuf_gets need not wait for input
    // outside the deadline.
    if (f->fb_left > 0 && memchr(f->fb_ptr, '\n', (size_t)f->fb_left)) return fbuf_gets(f);
    // Tested after the buffer, so whole lines that arrived before the close are still delivered.
    if (f->fb_flags & (FBUF_EOF | FBUF_XML_EOF)) {
      *why = errno == EMSGSIZE ? "line too long"
             : f->fb_left > 0  ? "reply cut by the server's close"
                               : "end of input";
      return nullptr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      // Static because the caller prints it after this function has returned.
      static char text[64];
      snprintf(text, sizeof text, "no whole reply within %d s", g_reply_seconds);
      *why = text;
      return nullptr;
    }
    pollfd p = {msp->ms_fd, POLLIN, 0};
    // A timeout or EINTR goes round again and recomputes the time left: a signal 2 s into a 5 s
    // limit leaves a wait of 3 s.
    int n = poll(&p, 1, (int)left);
    if (n < 0 && errno != EINTR) {
      *why = plat_strerror(errno);
      return nullptr;
    }
    if (n > 0) {
      // Cleared so that the EMSGSIZE test above sees this read's error and not an older one.
      errno = 0;
      fbuf_read_ready(f);
    }
  }
}

int send(const char *service, int n, char **lines) {
  mgmt_sock_t *msp = nullptr;
  // The server may still be starting: try for a few seconds.
  for (int i = 0; i < 50 && !msp; i++) {
    msp = mgmt_sock_connect(service);
    if (!msp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!msp) {
    fprintf(stderr, "mgmt-demo: connect %s: %s\n", mgmt_sock_name(service), plat_strerror(errno));
    return 1;
  }
  // One deadline per reply, however the server paces its bytes.
  auto reply = [&]() -> bool {
    // Set once per reply and not per line, so a server sending a line every 2 s still runs out
    // after 5 s.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_reply_seconds);
    for (;;) {
      const char *why = nullptr;
      char *l = reply_line(msp, end, &why);
      if (!l) {
        fprintf(stderr, "mgmt-demo: no reply (%s)\n", why);
        return false;
      }
      printf("%s\n", l);
      // A dash after the three-digit code, as in "200-", means more lines follow; "200 " ends the
      // reply. Shorter lines end it too.
      if (strlen(l) < 4 || l[3] != '-') return true;
    }
  };
  // The server speaks first, so the greeting is read before any line is sent.
  int rc = reply() ? 0 : 1;
  for (int i = 0; i < n && rc == 0; i++) {
    if (mgmt_sock_printf(msp, FWBUF_CRLF | FWBUF_SYNC, "%s", lines[i]) < 0 || !reply()) rc = 1;
  }
  fflush(stdout);
  mgmt_sock_close(msp, 0);
  return rc;
}

int build_cmd(int argc, char **argv) {
  int flags = 0, json = 0, i = 0;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "--keyval") == 0)
      flags |= CMD_PASS_KEYVAL;
    else if (strcmp(argv[i], "--json") == 0)
      json = 1;
    else
      return usage();
  }
  // Exactly one word must remain, so a command containing spaces has to be quoted.
  if (i + 1 != argc) return usage();
  if (strlen(argv[i]) >= 4096) {
    fprintf(stderr, "mgmt-demo: command longer than 4095 characters\n");
    return 2;
  }
  // The envelope is built in place over the command, so the copy sits in a buffer of the
  // envelope's size.
  char buf[CMD_PASS_BUFSIZE];
  snprintf(buf, sizeof buf, "%s", argv[i]);
  cmd_pass_build(buf, nullptr, flags, json);
  printf("%s\n", buf);
  return 0;
}

int parse_cmd() {
  fbuf_t *f = fbuf_fdopen(0, 0);
  char *line = f ? fbuf_gets(f) : nullptr;
  if (!line) {
    fprintf(stderr, "mgmt-demo: no input\n");
    fbuf_close(f);
    return 1;
  }
  char copy[CMD_PASS_BUFSIZE];
  // The parser works on this copy, and what it leaves there is printed first.
  snprintf(copy, sizeof copy, "%s", line);
  char sid[MS_SESSION_ID_SIZE], fmt[MS_SESSION_ID_SIZE] = "";
  int type = 0;
  cmd_pass_parse_ex(nullptr, copy, sid, &type, fmt);
  printf("%s\n%s\n%d\n%s\n", copy, sid, type, fmt);
  fbuf_close(f);
  return 0;
}

int satoasciif(const char *ip, const char *port) {
  quarn_sockaddr_in_t a{};
  a.sin_len = sizeof a;
  a.sin_family = QUARN_AF_INET;
  char *end;
  unsigned long p = strtoul(port, &end, 10);
  // inet_pton gives 1 only for a valid address and stores it in network order; the port still
  // needs htons.
  if (*end || p > 65535 || inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    fprintf(stderr, "mgmt-demo: bad address or port\n");
    return 2;
  }
  a.sin_port = htons((uint16_t)p);
  printf("%s\n", soc_satoasciif(&a));
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // Writing to a peer that has closed then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  int i = 1;
  std::string prefix;
  if (i + 1 < argc && strcmp(argv[i], "--prefix") == 0) {
    prefix = argv[i + 1];
    path_set_prefix(prefix.c_str());
    i += 2;
  }
  if (i + 1 < argc && strcmp(argv[i], "--output-bound") == 0) {
    char *end;
    unsigned long bytes = strtoul(argv[i + 1], &end, 10);
    // For "4096:30" the first strtoul stops at the colon and this one reads 30. Without a colon
    // secs stays 0 and is refused below.
    unsigned long secs = *end == ':' ? strtoul(end + 1, &end, 10) : 0;
    if (*end || bytes == 0 || bytes > UINT32_MAX || secs == 0 || secs > 86400) return usage();
    mgmt_sock_set_output_bound((uint32_t)bytes, (uint32_t)secs);
    i += 2;
  }
  if (i + 1 < argc && strcmp(argv[i], "--reply-seconds") == 0) {
    char *end;
    // Signed parsing keeps -5 negative, so the range test refuses it.
    long secs = strtol(argv[i + 1], &end, 10);
    if (*end || secs < 1 || secs > 3600) return usage();
    g_reply_seconds = (int)secs;
    i += 2;
  }
  if (i >= argc) return usage();
  std::string cmd = argv[i++];
  if (cmd == "serve" && i + 1 == argc) {
    make_run_dir(prefix);
    return serve(argv[i]);
  }
  if (cmd == "send" && i < argc) return send(argv[i], argc - i - 1, argv + i + 1);
  if (cmd == "build-cmd") return build_cmd(argc - i, argv + i);
  if (cmd == "parse-cmd" && i == argc) return parse_cmd();
  if (cmd == "satoasciif" && i + 2 == argc) return satoasciif(argv[i], argv[i + 1]);
  return usage();
}
