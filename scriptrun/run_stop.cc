// SIGTERM and SIGINT during a run: the run stops where it is and ends as a
// failure with its results closed. The handler only notes the signal and
// makes what waits return: the running transform stops at its next
// instruction or XPath step, a wait for the input document or the
// interactive channel ends, and waits for a peer or a child return early
// (poll is never restarted; an RPC wait that begins after the signal does
// not wait, js_poll). Each runner then reports the stop
// and unwinds. What has not ended a while later ends at once.
#include <fcntl.h>
#include <libxml/xpath.h>
#include <libxslt/xsltInternals.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "scriptrun.h"

namespace {

// How long a stopped run has to end on its own.
constexpr unsigned kBackstopSec = 2;

xsltTransformContextPtr volatile g_transform;
volatile sig_atomic_t g_hold;
bool g_reported;

struct made_file {
  const char *path;
  int fd;
};
made_file g_files[4];

void stop_transform(xsltTransformContextPtr t) {
  t->state = XSLT_STATE_STOPPED;
  if (t->xpathCtxt) t->xpathCtxt->opLimit = 1; // a long XPath evaluation ends too
}

void on_backstop(int) {
  for (const made_file &f : g_files)
    if (f.path) file_remove_made(f.path, f.fd);
  _exit(1);
}

void on_stop(int sig) {
  if (run_stop_signal) return;
  run_stop_signal = sig;
  if (xsltTransformContextPtr t = g_transform) stop_transform(t);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0); // a read of the input document sees its end
    close(null);
  }
  if (input_fd >= 0) shutdown(input_fd, SHUT_RD);
  if (!g_hold) alarm(kBackstopSec);
}

} // namespace

extern "C" {

volatile sig_atomic_t run_stop_signal;

void run_stop_install(void) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  // Reads and writes restart (a results write is never cut); select, poll
  // and the like return.
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_backstop;
  sigaction(SIGALRM, &sa, nullptr);
}

void run_stop_transform(xsltTransformContextPtr t) {
  g_transform = t;
  if (t && run_stop_signal) stop_transform(t);
}

void run_stop_hold(int hold) {
  g_hold = hold;
  if (hold)
    alarm(0);
  else if (run_stop_signal)
    alarm(kBackstopSec);
}

void run_stop_keep_file(const char *path, int fd) {
  made_file *slot = nullptr;
  for (made_file &f : g_files)
    if (f.path == path || (!f.path && !slot)) slot = &f;
  if (!slot) return;
  slot->fd = fd;
  slot->path = fd >= 0 ? path : nullptr;
}

void run_stop_report(const char *kind, const char *name) {
  if (g_reported || !run_stop_signal) return;
  g_reported = true;
  if (name && *name)
    xerr_error("%s script '%s' stopped: %s", kind, name, strsignal(run_stop_signal));
  else
    xerr_error("%s script processing stopped: %s", kind, strsignal(run_stop_signal));
}

int file_remove_made(const char *path, int fd) {
  struct stat made, there;
  if (fd < 0 || fstat(fd, &made) != 0 || !S_ISREG(made.st_mode) || lstat(path, &there) != 0 ||
      made.st_dev != there.st_dev || made.st_ino != there.st_ino)
    return 1;
  return unlink(path) == 0 ? 0 : -1;
}

} // extern "C"
