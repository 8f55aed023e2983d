// A signal that ends a run (SIGTERM, SIGINT, SIGHUP, SIGQUIT and every
// other one a caller can send whose default is to end the process, a
// fault's signal too when another process sent it): the
// run stops where it is and ends as a failure with its results closed.
// SIGPIPE is ignored: a results stream whose reader went away fails the
// run as a stop does (run_stop_output). The handler only notes the signal and
// makes what waits return: the running transform stops at its next
// instruction or XPath step, a wait for the input document or the
// interactive channel ends, and waits for a peer or a child return early
// (poll is never restarted; an RPC wait that begins after the signal does
// not wait, js_poll). Each runner then reports the stop
// and unwinds. What has not ended a while later ends at once.
#include <fcntl.h>
#include <libxml/xpath.h>
#include <libxslt/xsltInternals.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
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

void stop_now(int sig) {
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

void on_stop(int sig) {
  if (!run_stop_signal) stop_now(sig);
}

// The signals of a fault (SIGSEGV, SIGABRT, ...): one that another process
// sent is a stop like any other; one of our own goes to what handled it
// before (the default, or a sanitizer's report), as if we were not here.
const int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction g_fault_before[NSIG];

void on_fault(int sig, siginfo_t *si, void *uc) {
  bool sent = si && si->si_code <= 0 && si->si_pid != getpid();
  if (sent) {
    on_stop(sig);
    return;
  }
  const struct sigaction &before = g_fault_before[sig];
  sigaction(sig, &before, nullptr);
  if (si && si->si_code > 0 && (before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
    before.sa_sigaction(sig, si, uc);
    return;
  }
  // A fault comes again when the instruction does; a raise of our own
  // (abort) is raised again.
  if (!si || si->si_code <= 0) raise(sig);
}

// SIGALRM of our own alarm is the last resort; one that someone sent is a
// stop like any other.
void on_alarm(int sig, siginfo_t *si, void *) {
  if (si && (si->si_code == SI_USER || si->si_code == SI_QUEUE || si->si_code == SI_TKILL))
    on_stop(sig);
  else
    on_backstop(sig);
}

} // namespace

extern "C" {

volatile sig_atomic_t run_stop_signal;

void run_stop_signals(sigset_t *set) {
  static const int kStops[] = {SIGTERM, SIGINT,  SIGHUP, SIGQUIT,   SIGUSR1, SIGUSR2,  SIGXCPU,
                               SIGXFSZ, SIGPROF, SIGIO,  SIGVTALRM, SIGPWR,  SIGSTKFLT};
  sigemptyset(set);
  for (int sig : kStops)
    sigaddset(set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
    sigaddset(set, sig);
  for (int sig : kFaults)
    sigaddset(set, sig);
}

void run_stop_install(void) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  // Reads and writes restart (a results write is never cut); select, poll
  // and the like return.
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = on_stop;
  sigset_t stops;
  run_stop_signals(&stops);
  for (int sig : kFaults)
    sigdelset(&stops, sig);
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&stops, sig) == 1) sigaction(sig, &sa, nullptr);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sa.sa_sigaction = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  sa.sa_sigaction = on_fault;
  for (int sig : kFaults)
    sigaction(sig, &sa, &g_fault_before[sig]);
  signal(SIGPIPE, SIG_IGN);
}

int run_stop_output(void) {
  if (run_stop_signal) return 1;
  bool failed = fflush(stdout) != 0 || ferror(stdout);
  pollfd p = {STDOUT_FILENO, POLLOUT, 0};
  // A pipe or socket whose reader has gone: POLLERR or POLLHUP.
  if (!failed && poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) failed = true;
  if (!failed) return 0;
  stop_now(SIGPIPE);
  return 1;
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
