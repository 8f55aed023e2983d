// Fuzz target: a peer's input to a management socket arriving in pieces,
// through the event listener's default line reader or mgmt_sock_input on a
// socket of its own. Byte 0 chooses the reader; then pieces, each a length
// byte and that many bytes, each written and taken in before the next.
// Lines starting with 'w' are answered (output queued for the peer), a line
// "q" ends the session from the handler. The bounds are small, so that pieces
// reach past them: lines of 1,024 bytes, 64 bytes of queued output.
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
#include "quarn/mgmt_sock.h"
#include "quarn/path_table.h"
#include "quarn/test_files_and_logs.h"

namespace {

int g_goodbyes;

int input(mgmt_sock_t *msp, char *line, void *) {
  if (line[0] == 'w') mgmt_sock_puts(msp, line, 0);
  return strcmp(line, "q") == 0 ? -1 : 0;
}

void goodbye(mgmt_sock_t *) {
  g_goodbyes++;
}

struct World {
  evContext ctx{};
  std::string path;
  World() {
    logging_set_mode(0);                                 // invalid-data events are expected here
    static quarn::test::TempDir root("mgmt-sock-fuzz-"); // removed at exit
    std::string dir = root.path();
    mkdir((dir + "/var").c_str(), 0700);
    mkdir((dir + "/var/run").c_str(), 0700);
    path_set_prefix(dir.c_str());
    fbuf_set_line_max(1024);
    mgmt_sock_set_output_bound(64, 1);
    path = dir + "/var/run/fz_mgmt";
    if (evCreate(&ctx) != 0 ||
        mgmt_sock_evListen(ctx, "fz", nullptr, goodbye, input, nullptr, nullptr) != 0)
      abort();
  }
};

// The pieces of the input after byte 0: a length byte and at most that many bytes.
template <class F> void pieces(const uint8_t *data, size_t size, F each) {
  for (size_t at = 0; at < size;) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    each(data + at, n);
    at += n;
  }
}

void drain(int fd) {
  char b[4096];
  while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
}

// The listener's reader: the event loop takes each piece in before the next.
void through_listener(World &w, const uint8_t *data, size_t size) {
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, w.path.c_str(), w.path.size() + 1);
  if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) abort();
  int before = g_goodbyes;
  auto settle = [&] {
    for (int i = 0; i < 64 && evRunOnce(w.ctx, 0) > 0; i++)
      drain(c);
  };
  settle(); // the accept
  pieces(data, size, [&](const uint8_t *p, size_t n) {
    if (g_goodbyes == before && send(c, p, n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) settle();
  });
  shutdown(c, SHUT_WR);
  for (int i = 0; i < 64 && g_goodbyes == before; i++) {
    evRunOnce(w.ctx, 0);
    drain(c);
  }
  if (g_goodbyes == before) abort(); // the reader must close at the end of input
  close(c);
}

// mgmt_sock_input on a socket of its own that never waits.
void through_input(const uint8_t *data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  mgmt_sock_t *msp = mgmt_sock_fdopen(sv[0], 0);
  if (!msp) abort();
  msp->ms_state |= MS_USE_TIMEOUT;
  msp->ms_timeout = timeval{0, 0};
  auto take = [&] {
    for (int i = 0; i < 100000 && mgmt_sock_input(msp, MS_NO_UNSOLICITED); i++) {
    }
  };
  pieces(data, size, [&](const uint8_t *p, size_t n) {
    if (send(sv[1], p, n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) take();
  });
  close(sv[1]);
  take();
  mgmt_sock_close(msp, FWBUF_FORCE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  if (size < 1 || size > 60000) return 0; // each piece fits the socket at once
  if (data[0] & 1)
    through_input(data + 1, size - 1);
  else
    through_listener(*w, data + 1, size - 1);
  return 0;
}
