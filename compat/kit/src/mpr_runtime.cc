// Runtime: root context, log, event thread, worker pool and signals.
#include "kit_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace kit {

namespace {
Mpr *gMpr = nullptr;
int gSignalPipe = -1;

int freeMpr(void *ptr) {
  Mpr *mpr = static_cast<Mpr *>(ptr);
  MprPriv *p = static_cast<MprPriv *>(mpr->priv);
  if (p) {
    if (p->ownsLogFd) close(p->logFd);
    for (int fd : p->events.wake)
      if (fd >= 0) close(fd);
    delete p;
  }
  mpr->priv = nullptr;
  if (mpr->socketService) pthread_mutex_destroy(&mpr->socketService->mutex);
  if (gMpr == mpr) gMpr = nullptr;
  gSignalPipe = -1;
  return 0;
}

void onGracefulSignal(int) {
  if (gSignalPipe >= 0) {
    char c = 'g';
    ssize_t rc = write(gSignalPipe, &c, 1);
    (void)rc;
  }
}

void onImmediateSignal(int) {
  _exit(0);
}

void workerMain(Mpr *mpr) {
  WorkerPool &w = priv(mpr)->workers;
  for (;;) {
    std::pair<void (*)(void *), void *> job;
    {
      std::unique_lock<std::mutex> g(w.mutex);
      w.cond.wait(g, [&] { return w.stopping || !w.jobs.empty(); });
      if (w.jobs.empty()) return;
      job = w.jobs.front();
      w.jobs.pop_front();
      w.active++;
    }
    job.first(job.second);
    {
      std::lock_guard<std::mutex> g(w.mutex);
      w.active--;
      if (w.active == 0 && w.jobs.empty()) w.idle.notify_all();
    }
  }
}

int exitOf(Mpr *mpr) {
  return __atomic_load_n(&mpr->exitStrategy, __ATOMIC_ACQUIRE);
}

void beginStop(Mpr *mpr, int strategy) {
  {
    std::lock_guard<std::mutex> g(priv(mpr)->stopMutex);
    if (exitOf(mpr) < strategy) __atomic_store_n(&mpr->exitStrategy, strategy, __ATOMIC_RELEASE);
  }
  priv(mpr)->stopCond.notify_all();
}

// Event thread: poll listeners, watched descriptors, the wake pipe.
void eventMain(Mpr *mpr) {
  EventService &ev = priv(mpr)->events;
  // However the thread ends, a stop must not wait for it.
  struct Drained {
    Mpr *mpr;
    ~Drained() {
      std::lock_guard<std::mutex> g(priv(mpr)->stopMutex);
      priv(mpr)->events.drained = true;
      priv(mpr)->stopCond.notify_all();
    }
  } drainedAtExit{mpr};
  std::vector<pollfd> fds;
  std::vector<int> kinds; // -1 wake, 0 listener, 1 watch
  for (;;) {
    fds.clear();
    kinds.clear();
    long long nextDeadline = 0;
    std::vector<MprSocket *> listeners;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(ev.mutex);
      if (!ev.running) return;
      stopping = exitOf(mpr) != MPR_EXIT_NONE;
      fds.push_back({ev.wake[0], POLLIN, 0});
      kinds.push_back(-1);
      if (!stopping) {
        listeners = ev.listeners;
        for (MprSocket *sp : listeners) {
          fds.push_back({sp->fd, POLLIN, 0});
          kinds.push_back(0);
        }
      }
      for (auto &w : ev.watches) {
        fds.push_back({w.fd, POLLIN, 0});
        kinds.push_back(1);
        if (w.deadline && (!nextDeadline || w.deadline < nextDeadline)) nextDeadline = w.deadline;
      }
    }
    if (stopping && fds.size() == 1) {
      // Every watched connection has been handed back: the stop may go on.
      std::lock_guard<std::mutex> g(priv(mpr)->stopMutex);
      ev.drained = true;
      priv(mpr)->stopCond.notify_all();
    }
    int timeout = -1;
    if (stopping) {
      timeout = fds.size() > 1 ? 0 : -1;
    } else if (nextDeadline) {
      long long d = nextDeadline - nowMs();
      timeout = d < 0 ? 0 : static_cast<int>(d > 60000 ? 60000 : d);
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    std::vector<EventService::Watch> fired;
    std::vector<int> firedTimeout;
    {
      std::lock_guard<std::mutex> g(ev.mutex);
      if (!ev.running) return;
      long long now = nowMs();
      stopping = exitOf(mpr) != MPR_EXIT_NONE;
      for (size_t i = 0; i < fds.size(); i++) {
        if (kinds[i] != 1) continue;
        bool ready = fds[i].revents != 0;
        for (auto it = ev.watches.begin(); it != ev.watches.end(); ++it) {
          if (it->fd != fds[i].fd) continue;
          bool late = it->deadline && it->deadline <= now;
          if (ready || late || stopping) {
            fired.push_back(*it);
            firedTimeout.push_back(!ready);
            ev.watches.erase(it);
          }
          break;
        }
      }
    }
    if (n > 0 && fds[0].revents) {
      char buf[16];
      ssize_t got = read(ev.wake[0], buf, sizeof buf);
      for (ssize_t i = 0; i < got; i++)
        if (buf[i] == 'g') beginStop(mpr, MPR_EXIT_GRACEFUL);
    }
    for (size_t i = 0; i < fired.size(); i++)
      fired[i].proc(fired[i].data, firedTimeout[i]);
    if (n > 0 && !stopping)
      for (size_t i = 0; i < fds.size(); i++)
        if (kinds[i] == 0 && fds[i].revents) {
          // The listener may have been removed while polling.
          std::unique_lock<std::mutex> g(ev.mutex);
          MprSocket *sp = nullptr;
          for (MprSocket *l : ev.listeners)
            if (l->fd == fds[i].fd) sp = l;
          g.unlock();
          if (sp) acceptOn(sp);
        }
  }
}

} // namespace

MprPriv *priv(Mpr *mpr) {
  return static_cast<MprPriv *>(mpr->priv);
}

long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void wakeEvents(Mpr *mpr) {
  char c = 'w';
  ssize_t rc = write(priv(mpr)->events.wake[1], &c, 1);
  (void)rc;
}

int watchFd(Mpr *mpr, int fd, WatchProc proc, void *data, int timeoutMs) {
  if (!mpr || !mpr->priv) return -1;
  EventService &ev = priv(mpr)->events;
  {
    std::lock_guard<std::mutex> g(ev.mutex);
    if (exitOf(mpr) != MPR_EXIT_NONE || !ev.running) return -1;
    ev.watches.push_back({fd, proc, data, timeoutMs > 0 ? nowMs() + timeoutMs : 0});
  }
  wakeEvents(mpr);
  return 0;
}

void unwatchFd(Mpr *mpr, int fd) {
  if (!mpr || !mpr->priv) return;
  EventService &ev = priv(mpr)->events;
  std::lock_guard<std::mutex> g(ev.mutex);
  for (auto it = ev.watches.begin(); it != ev.watches.end(); ++it)
    if (it->fd == fd) {
      ev.watches.erase(it);
      break;
    }
}

void addListener(Mpr *mpr, MprSocket *sp) {
  {
    std::lock_guard<std::mutex> g(priv(mpr)->events.mutex);
    priv(mpr)->events.listeners.push_back(sp);
  }
  wakeEvents(mpr);
}

void removeListener(Mpr *mpr, MprSocket *sp) {
  if (!mpr || !mpr->priv) return;
  auto &ls = priv(mpr)->events.listeners;
  std::lock_guard<std::mutex> g(priv(mpr)->events.mutex);
  for (auto it = ls.begin(); it != ls.end(); ++it)
    if (*it == sp) {
      ls.erase(it);
      break;
    }
}

std::string vformat(cchar *fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  std::string s(static_cast<size_t>(n) + 1, '\0');
  va_copy(ap, args);
  vsnprintf(s.data(), s.size(), fmt, ap);
  va_end(ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

} // namespace kit

using namespace kit;

extern "C" {

Mpr *mprCreate(int argc, char **argv) {
  Mpr *mpr = static_cast<Mpr *>(mprAllocWithDestructor(nullptr, sizeof(Mpr), freeMpr));
  if (!mpr) return nullptr;
  auto *p = new (std::nothrow) MprPriv();
  if (!p) {
    mprFree(mpr);
    return nullptr;
  }
  mpr->priv = p;
  if (pipe2(p->events.wake, O_CLOEXEC | O_NONBLOCK) < 0) {
    mprFree(mpr);
    return nullptr;
  }
  mpr->argc = argc;
  mpr->argv = argv;
  cchar *app = argc > 0 && argv && argv[0] ? argv[0] : "kit";
  mpr->appPath = mprStrdup(mpr, app);
  cchar *slash = strrchr(app, '/');
  mpr->name = mprStrdup(mpr, slash ? slash + 1 : app);
  mpr->socketService =
      static_cast<MprSocketService *>(mprAllocZeroed(mpr, sizeof(MprSocketService)));
  pthread_mutex_init(&mpr->socketService->mutex, nullptr);
  gMpr = mpr;
  return mpr;
}

Mpr *mprGetMpr(MprCtx ctx) {
  return gMpr;
}

void mprInstallSignalHandlers(Mpr *mpr) {
  gSignalPipe = priv(mpr)->events.wake[1];
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onGracefulSignal;
  sigaction(SIGQUIT, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onImmediateSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

int mprStart(Mpr *mpr, int workers) {
  MprPriv *p = priv(mpr);
  if (workers <= 0) workers = 10;
  {
    std::lock_guard<std::mutex> g(p->events.mutex);
    p->events.running = true;
  }
  try {
    p->events.thread = std::thread(eventMain, mpr);
    for (int i = 0; i < workers; i++)
      p->workers.threads.emplace_back(workerMain, mpr);
  } catch (...) {
    return MPR_ERR_CANT_CREATE;
  }
  return 0;
}

int mprStartWorker(MprCtx ctx, void (*fn)(void *), void *data) {
  Mpr *mpr = mprGetMpr(ctx);
  WorkerPool &w = priv(mpr)->workers;
  {
    std::lock_guard<std::mutex> g(w.mutex);
    if (w.stopping) return MPR_ERR_CANT_ACCESS;
    w.jobs.emplace_back(fn, data);
  }
  w.cond.notify_one();
  return 0;
}

void mprTerminate(MprCtx ctx, int strategy) {
  Mpr *mpr = mprGetMpr(ctx);
  if (!mpr) return;
  if (strategy == MPR_EXIT_IMMEDIATE && gSignalPipe >= 0) _exit(0);
  beginStop(mpr, strategy);
  wakeEvents(mpr);
}

int mprIsExiting(MprCtx ctx) {
  Mpr *mpr = mprGetMpr(ctx);
  return mpr ? exitOf(mpr) != MPR_EXIT_NONE : 1;
}

int mprServiceEvents(Mpr *mpr, int timeoutMs) {
  MprPriv *p = priv(mpr);
  {
    std::unique_lock<std::mutex> g(p->stopMutex);
    p->stopCond.wait(g, [&] { return exitOf(mpr) != MPR_EXIT_NONE; });
  }
  wakeEvents(mpr);
  // Requests in progress complete; new connections are no longer taken and
  // idle ones are closed by the event thread, which hands begun requests to
  // workers first.
  auto limit = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 60000);
  {
    std::unique_lock<std::mutex> g(p->stopMutex);
    p->stopCond.wait_until(g, limit, [&] { return p->events.drained; });
  }
  std::unique_lock<std::mutex> g(p->workers.mutex);
  p->workers.idle.wait_until(g, limit,
                             [&] { return p->workers.active == 0 && p->workers.jobs.empty(); });
  return exitOf(mpr);
}

void mprDestroy(Mpr *mpr) {
  if (!mpr) return;
  MprPriv *p = priv(mpr);
  if (exitOf(mpr) == MPR_EXIT_NONE) beginStop(mpr, MPR_EXIT_GRACEFUL);
  {
    std::lock_guard<std::mutex> g(p->events.mutex);
    p->events.running = false;
  }
  wakeEvents(mpr);
  if (p->events.thread.joinable()) p->events.thread.join();
  {
    std::lock_guard<std::mutex> g(p->workers.mutex);
    p->workers.stopping = true;
  }
  p->workers.cond.notify_all();
  for (auto &t : p->workers.threads)
    if (t.joinable()) t.join();
  // Watches left over (connections still waiting) are handed back as timed
  // out so that their owners release them.
  std::vector<EventService::Watch> left;
  {
    std::lock_guard<std::mutex> g(p->events.mutex);
    left.swap(p->events.watches);
  }
  for (auto &w : left)
    w.proc(w.data, 1);
  mprFree(mpr);
}

// ---- Log ----

void mprSetLogLevel(MprCtx ctx, int level) {
  Mpr *mpr = mprGetMpr(ctx);
  if (mpr) priv(mpr)->logLevel = level;
}

int mprGetLogLevel(MprCtx ctx) {
  Mpr *mpr = mprGetMpr(ctx);
  return mpr ? priv(mpr)->logLevel : 0;
}

int mprSetLogTarget(MprCtx ctx, cchar *target) {
  Mpr *mpr = mprGetMpr(ctx);
  if (!mpr) return MPR_ERR_BAD_ARGS;
  bool was = kit::priv(mpr)->logFixed;
  kit::priv(mpr)->logFixed = false;
  int rc = kit::setConfigLogTarget(ctx, target);
  kit::priv(mpr)->logFixed = rc == 0 || was;
  return rc;
}

} // extern "C"

int kit::setConfigLogTarget(MprCtx ctx, cchar *target) {
  Mpr *mpr = mprGetMpr(ctx);
  if (!mpr || !target) return MPR_ERR_BAD_ARGS;
  if (priv(mpr)->logFixed) return 0;
  std::string s = target;
  int level = -1;
  size_t colon = s.rfind(':');
  if (colon != std::string::npos) {
    char *end = nullptr;
    long v = strtol(s.c_str() + colon + 1, &end, 10);
    if (end && !*end && v >= 0 && v <= 9) {
      level = static_cast<int>(v);
      s.resize(colon);
    }
  }
  MprPriv *p = priv(mpr);
  int fd = 2;
  if (s != "stderr" && s != "stdout" && !s.empty()) {
    fd = open(s.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return MPR_ERR_CANT_OPEN;
  } else if (s == "stdout") {
    fd = 1;
  }
  if (p->ownsLogFd) close(p->logFd);
  p->logFd = fd;
  p->ownsLogFd = fd > 2;
  if (level >= 0) p->logLevel = level;
  return 0;
}

extern "C" {

static void writeLog(Mpr *mpr, int level, cchar *prefix, cchar *fmt, va_list args) {
  std::string line = mpr->name;
  line += ": ";
  line += std::to_string(level);
  line += ": ";
  line += prefix;
  line += vformat(fmt, args);
  // A message's own final line end is the end of its log line.
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // One line per message: control characters from requests are shown
  // escaped, never as line breaks.
  std::string out;
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\n';
  ssize_t rc = write(priv(mpr)->logFd, out.data(), out.size());
  (void)rc;
}

void mprLog(MprCtx ctx, int level, cchar *fmt, ...) {
  Mpr *mpr = mprGetMpr(ctx);
  if (!mpr || level > priv(mpr)->logLevel) return;
  va_list ap;
  va_start(ap, fmt);
  writeLog(mpr, level, "", fmt, ap);
  va_end(ap);
}

void mprError(MprCtx ctx, cchar *fmt, ...) {
  Mpr *mpr = mprGetMpr(ctx);
  if (!mpr) return;
  va_list ap;
  va_start(ap, fmt);
  writeLog(mpr, 0, "Error: ", fmt, ap);
  va_end(ap);
}

} // extern "C"
