// Fuzz target: a client's command lines to the line-command server, through
// its listener: envelopes (cmd_pass_parse_ex), modifiers and words matched
// against nested tables (ms_parse_line_ex, ms_parse_substring, a table that
// holds itself for deep paths) and keyval arguments read by the handlers.
// The input is what the client sends, in pieces of up to 512 bytes, each
// taken in before the next; the server must close the client at its end.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/logging.h"
#include "quarn/ms_server.h"
#include "quarn/path_table.h"
#include "quarn/test_files_and_logs.h"

namespace {

int args(mgmt_sock_t *peer, ms_parse_t *mp, char *rest) {
  const char *v = ms_parse_get_arg_str(mp, "name");
  ms_peer_send_reply(peer, 200, 0, "%d %d %s %lu %ld %d %s", ms_parse_get_subcode(mp), mp->depth,
                     v ? v : "-", ms_parse_get_arg_uint(mp, "count"),
                     ms_parse_get_arg_int(mp, "delta"), ms_parse_has_arg(mp, "flag"),
                     rest ? rest : "-");
  return 0;
}

int quit(mgmt_sock_t *peer, ms_parse_t *, char *) {
  ms_peer_send_reply(peer, 221, 0, "Goodbye");
  return 1;
}

int fallback(mgmt_sock_t *peer, ms_parse_t *mp, char *rest) {
  ms_peer_send_reply(peer, 502, 0, "%d %s", mp->flags, rest ? rest : "-");
  return 0;
}

extern const ms_command_t deep[];
const ms_command_t deep[] = {
    {"deep", "Itself again", 7, deep, args},
    {"leaf", "A leaf", 8, nullptr, args},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

const ms_command_t show[] = {
    {"version", "Show the version", 2, nullptr, args},
    {"interfaces", "Show interfaces", 3, deep, nullptr},
    {"odd", nullptr, 4, nullptr, nullptr}, // neither handler nor table
    {nullptr, nullptr, 0, nullptr, nullptr},
};

const ms_command_t top[] = {
    {"show", "Show information", 1, show, nullptr},
    {"set", "Set a value", 5, nullptr, args},
    {"deep", "Nest", 6, deep, args},
    {"quit", "Close", 9, nullptr, quit},
    {nullptr, nullptr, 10, nullptr, fallback},
};

struct World {
  evContext ctx{};
  std::string path;
  int goodbyes = 0;
  World() {
    logging_set_mode(0);
    static quarn::test::TempDir root("ms-server-fuzz-"); // removed at exit
    std::string dir = root.path();
    mkdir((dir + "/var").c_str(), 0700);
    mkdir((dir + "/var/run").c_str(), 0700);
    path_set_prefix(dir.c_str());
    path = dir + "/var/run/msfz_mgmt";
    if (evCreate(&ctx) != 0) abort();
    int lfd = mgmt_sock_listen("msfz");
    if (lfd < 0) abort();
    ms_add_socket_ex(ctx, lfd, top, nullptr, ms_hello, goodbye);
  }
  static void goodbye(mgmt_sock_t *);
};

World *g_world;

void World::goodbye(mgmt_sock_t *) {
  g_world->goodbyes++;
}

void drain(int fd) {
  char b[4096];
  while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = g_world = new World();
  if (size > 8192) return 0; // past the envelope's 5,120 bytes and the arguments' 1,024
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, w->path.c_str(), w->path.size() + 1);
  if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) abort();
  int before = w->goodbyes;
  auto settle = [&] {
    for (int i = 0; i < 64 && evRunOnce(w->ctx, 0) > 0; i++)
      drain(c);
  };
  settle(); // the accept and the greeting
  for (size_t at = 0; at < size && w->goodbyes == before; at += 512) {
    size_t n = size - at < 512 ? size - at : 512;
    if (send(c, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    settle();
  }
  shutdown(c, SHUT_WR);
  for (int i = 0; i < 64 && w->goodbyes == before; i++) {
    evRunOnce(w->ctx, 0);
    drain(c);
  }
  if (w->goodbyes == before) abort(); // the server must close at the end of input
  close(c);
  return 0;
}
