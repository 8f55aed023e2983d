// Runtime: root context, log, event thread, worker pool and signals.
#include "kit_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "quarn/plat_const.h"

namespace kit {

namespace {
Mpr *gMpr = nullptr;
int gSignalFd = -1;
int *gSignalFlag = nullptr;

int freeMpr(void *ptr) {
  Mpr *mpr = static_cast<Mpr *>(ptr);
  MprPriv *p = static_cast<MprPriv *>(mpr->priv);
  if (p) {
    if (p->ownsLogFd) close(p->logFd);
    if (p->events.epfd >= 0) close(p->events.epfd);
    if (p->events.connEp >= 0) close(p->events.connEp);
    if (p->workers.jobFd >= 0) close(p->workers.jobFd);
    if (p->events.wakeFd >= 0) close(p->events.wakeFd);
    delete p;
  }
  mpr->priv = nullptr;
  if (mpr->socketService) pthread_mutex_destroy(&mpr->socketService->mutex);
  if (gMpr == mpr) gMpr = nullptr;
  gSignalFd = -1;
  gSignalFlag = nullptr;
  return 0;
}

void onGracefulSignal(int) {
  if (gSignalFd >= 0 && gSignalFlag) {
    int saved = errno;
    __atomic_store_n(gSignalFlag, 1, __ATOMIC_RELEASE);
    uint64_t one = 1;
    ssize_t rc = write(gSignalFd, &one, sizeof one);
    (void)rc;
    errno = saved;
  }
}

void onImmediateSignal(int) {
  _exit(0);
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

constexpr uint64_t kWakeTag = 1ull << 63;
constexpr uint64_t kListenerTag = 1ull << 62;
constexpr int kAcceptBackoffMs = 250;
constexpr int kTickMs = 1000;

uint64_t watchTag(int fd, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

void listenerWatch(EventService &ev, MprSocket *sp, bool on) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kListenerTag | static_cast<uint32_t>(sp->fd);
  epoll_ctl(ev.epfd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, sp->fd, &e);
}

size_t wheelSlot(const EventService &ev, long long deadline) {
  return static_cast<size_t>(deadline / EventService::kSlotMs) % ev.wheel.size();
}

// With ev.mutex held: put fd's deadline on the wheel, or take it off.
void wheelAdd(EventService &ev, int fd) {
  EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
  int &head = ev.wheel[wheelSlot(ev, w.deadline)];
  w.prev = -1;
  w.next = head;
  if (head >= 0) ev.watches[static_cast<size_t>(head)].prev = fd;
  head = fd;
}

void wheelRemove(EventService &ev, int fd) {
  EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
  if (w.prev >= 0)
    ev.watches[static_cast<size_t>(w.prev)].next = w.next;
  else
    ev.wheel[wheelSlot(ev, w.deadline)] = w.next;
  if (w.next >= 0) ev.watches[static_cast<size_t>(w.next)].prev = w.prev;
  w.prev = w.next = -1;
}

// With ev.mutex held: put an idle connection's watch at the end of the
// idle list, or take it out.
void idleAdd(EventService &ev, int fd) {
  EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
  w.idle = true;
  w.idleNext = -1;
  w.idlePrev = ev.idleTail;
  if (ev.idleTail >= 0)
    ev.watches[static_cast<size_t>(ev.idleTail)].idleNext = fd;
  else
    ev.idleHead = fd;
  ev.idleTail = fd;
}

void idleRemove(EventService &ev, int fd) {
  EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
  if (w.idlePrev >= 0)
    ev.watches[static_cast<size_t>(w.idlePrev)].idleNext = w.idleNext;
  else
    ev.idleHead = w.idleNext;
  if (w.idleNext >= 0)
    ev.watches[static_cast<size_t>(w.idleNext)].idlePrev = w.idlePrev;
  else
    ev.idleTail = w.idlePrev;
  w.idle = w.head = false;
  w.idlePrev = w.idleNext = -1;
}

// With ev.mutex held: put a stalled CGI answer's watch in the stalled
// list, or take it out.
void stallAdd(EventService &ev, int fd, long long since) {
  EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
  w.stalled = true;
  w.stalledSince = since;
  w.stallPrev = -1;
  w.stallNext = ev.stallHead;
  if (ev.stallHead >= 0) ev.watches[static_cast<size_t>(ev.stallHead)].stallPrev = fd;
  ev.stallHead = fd;
}

void stallRemove(EventService &ev, int fd) {
  EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
  if (w.stallPrev >= 0)
    ev.watches[static_cast<size_t>(w.stallPrev)].stallNext = w.stallNext;
  else
    ev.stallHead = w.stallNext;
  if (w.stallNext >= 0) ev.watches[static_cast<size_t>(w.stallNext)].stallPrev = w.stallPrev;
  w.stalled = false;
  w.stallPrev = w.stallNext = -1;
}

// With ev.mutex held: forget the watch on fd (no callback).
EventService::Watch takeWatch(EventService &ev, int fd) {
  EventService::Watch w = ev.watches[static_cast<size_t>(fd)];
  EventService::Watch &slot = ev.watches[static_cast<size_t>(fd)];
  if (slot.deadline) wheelRemove(ev, fd);
  if (slot.idle) idleRemove(ev, fd);
  if (slot.stalled) stallRemove(ev, fd);
  slot.proc = nullptr;
  slot.data = nullptr;
  slot.deadline = 0;
  ev.watchCount--;
  return w;
}

thread_local bool tWorker = false;
thread_local std::pair<void (*)(void *), void *> tNextJob{nullptr, nullptr};

void signalJobs(WorkerPool &w) {
  uint64_t one = 1;
  ssize_t rc = write(w.jobFd, &one, sizeof one);
  (void)rc;
}

// Run fn and the jobs it queues for this worker, counted busy throughout
// (a stop must not see the pool idle between them).
void runBusy(WorkerPool &w, void (*fn)(void *), void *data) {
  w.active.fetch_add(1, std::memory_order_acq_rel);
  fn(data);
  while (tNextJob.first) {
    auto next = tNextJob;
    tNextJob = {nullptr, nullptr};
    next.first(next.second);
  }
  if (w.active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // A stop waits (under the mutex) for the pool to go idle.
    std::lock_guard<SpinMutex> g(w.mutex);
    if (w.jobs.empty()) w.idle.notify_all();
  }
}

// Worker: a queued job, else wait for a watched descriptor to become
// readable and run its callback here.
void workerMain(Mpr *mpr) {
  WorkerPool &w = priv(mpr)->workers;
  EventService &ev = priv(mpr)->events;
  tWorker = true;
  for (;;) {
    std::pair<void (*)(void *), void *> job{nullptr, nullptr};
    {
      std::lock_guard<SpinMutex> g(w.mutex);
      if (!w.jobs.empty()) {
        job = w.jobs.front();
        w.jobs.pop_front();
        if (w.jobs.empty() && !w.stopping) {
          uint64_t v;
          ssize_t rc = read(w.jobFd, &v, sizeof v);
          (void)rc;
        }
      } else if (w.stopping) {
        return;
      }
    }
    if (job.first) {
      runBusy(w, job.first, job.second);
      continue;
    }
    epoll_event e;
    int n = epoll_wait(ev.connEp, &e, 1, -1);
    if (n <= 0 || e.data.u64 == kWakeTag) continue;
    int fd = static_cast<int>(e.data.u64 & 0xffffffffu);
    uint32_t gen = static_cast<uint32_t>(e.data.u64 >> 32);
    EventService::Watch fired;
    {
      std::lock_guard<SpinMutex> g(ev.mutex);
      // The event thread may have timed the watch out meanwhile.
      if (static_cast<size_t>(fd) >= ev.watches.size()) continue;
      EventService::Watch &slot = ev.watches[static_cast<size_t>(fd)];
      if (!slot.proc || slot.generation != gen) continue;
      fired = takeWatch(ev, fd);
    }
    runBusy(
        w,
        [](void *p) {
          auto *f = static_cast<EventService::Watch *>(p);
          f->proc(f->data, 0);
        },
        &fired);
  }
}

// Stop taking connections while descriptors run out; the back-off timer
// resumes accepting, so the thread neither spins nor stops for good.
void pauseListeners(Mpr *mpr, EventService &ev, int err) {
  if (!ev.listenersPaused) {
    for (MprSocket *sp : ev.listeners)
      listenerWatch(ev, sp, false);
    ev.listenersPaused = true;
  }
  ev.resumeAt = nowMs() + kAcceptBackoffMs;
  if (!ev.pauseLogged) {
    ev.pauseLogged = true;
    if (err == kAtCap)
      mprError(mpr, "Can't accept connections: %d open, none idle; pausing new connections",
               ev.connectionCap);
    else
      mprError(mpr, "Can't accept connections: %s; pausing new connections", plat_strerror(err));
  }
}

// The soft descriptor limit is raised to the hard one. What is left after
// the daemon's own reserve (logs, listeners, epoll sets, gatekeeper
// exchanges, interface lookups, accepting, the workers' open documents) is
// shared out by what each kind of holder really keeps open: a connection
// its socket and a file or a gatekeeper exchange; a CGI program its
// session, three pipes (six while it starts) and two epoll sets, and as
// many requests as programs may wait for one (an eventfd each). A quarter
// of it goes to CGI programs and their waiting requests, the rest to
// connections.
constexpr int kConnFds = 2;
constexpr int kCmdFds = 7 + 1;

void budgetFor(int workers, int *connections, int *commands) {
  rlimit rl{};
  long long limit = 1 << 20;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? (1 << 20) : rl.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    limit = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<long long>(rl.rlim_cur);
  }
  long long left = std::max(limit - (64 + 16LL * workers), 64LL);
  long long cmds = std::clamp(left / 4 / kCmdFds, 1LL, 1LL << 20);
  *commands = static_cast<int>(cmds);
  *connections = static_cast<int>(std::clamp((left - cmds * kCmdFds) / kConnFds, 16LL, 1LL << 30));
}

void resumeListeners(EventService &ev) {
  if (!ev.listenersPaused) return;
  ev.listenersPaused = false;
  ev.resumeAt = 0;
  for (MprSocket *sp : ev.listeners)
    listenerWatch(ev, sp, true);
}

// Event thread: epoll over the listeners, the watched descriptors and the
// wake eventfd; deadlines from the timer wheel.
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
  bool stopSeen = false;
  std::vector<epoll_event> events(256);
  std::vector<EventService::Watch> fired;
  std::vector<int> firedTimeout;
  std::vector<MprSocket *> ready;
  for (;;) {
    fired.clear();
    firedTimeout.clear();
    int timeout = -1;
    {
      std::lock_guard<SpinMutex> g(ev.mutex);
      if (!ev.running) return;
      bool stopping = exitOf(mpr) != MPR_EXIT_NONE;
      if (stopping && !stopSeen) {
        // Stop: no new connections; every watched connection is handed
        // back now (as timed out), so that begun requests are still served.
        stopSeen = true;
        for (MprSocket *sp : ev.listeners)
          if (!ev.listenersPaused) listenerWatch(ev, sp, false);
        ev.listenersPaused = true;
        ev.resumeAt = 0;
        for (size_t fd = 0; fd < ev.watches.size(); fd++)
          if (ev.watches[fd].proc) {
            epoll_ctl(ev.connEp, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
            fired.push_back(takeWatch(ev, static_cast<int>(fd)));
            firedTimeout.push_back(1);
          }
      }
      // At most a second's sleep: a new deadline later than the planned
      // wake-up (the common case: connections re-armed by the workers)
      // needs no wake-up then.
      long long now = nowMs();
      long long next = now + kTickMs;
      // The first slot with a watch within that second ends the sleep.
      long long slotNow = now / EventService::kSlotMs;
      if (ev.wheelDone == 0) ev.wheelDone = slotNow - 1;
      for (long long t = ev.wheelDone + 1; t <= slotNow + kTickMs / EventService::kSlotMs; t++)
        if (ev.wheel[static_cast<size_t>(t) % ev.wheel.size()] >= 0) {
          long long due = (t + 1) * EventService::kSlotMs;
          if (due < next) next = due;
          break;
        }
      if (ev.resumeAt && ev.resumeAt < next) next = ev.resumeAt;
      ev.sleepUntil = next;
      timeout = next <= now ? 0 : static_cast<int>(next - now);
      if (!fired.empty()) timeout = 0;
      if (stopping && ev.watchCount == 0) {
        // Every watched connection has been handed back: the stop may go on.
        std::lock_guard<std::mutex> s(priv(mpr)->stopMutex);
        ev.drained = true;
        priv(mpr)->stopCond.notify_all();
      }
    }
    for (size_t i = 0; i < fired.size(); i++)
      fired[i].proc(fired[i].data, firedTimeout[i]);
    fired.clear();
    firedTimeout.clear();
    int n = epoll_wait(ev.epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    ready.clear();
    {
      std::lock_guard<SpinMutex> g(ev.mutex);
      if (!ev.running) return;
      ev.sleepUntil = 0;
      for (int i = 0; i < n; i++) {
        uint64_t tag = events[i].data.u64;
        if (tag & kWakeTag) {
          uint64_t v;
          ssize_t rc = read(ev.wakeFd, &v, sizeof v);
          (void)rc;
          if (__atomic_exchange_n(&priv(mpr)->gracefulSignal, 0, __ATOMIC_ACQ_REL))
            beginStop(mpr, MPR_EXIT_GRACEFUL);
        } else if (tag & kListenerTag) {
          int fd = static_cast<int>(tag & 0xffffffffu);
          // The listener may have been removed meanwhile.
          for (MprSocket *l : ev.listeners)
            if (l->fd == fd && !ev.listenersPaused) ready.push_back(l);
        }
      }
      long long now = nowMs();
      // Fire the slots whose time has wholly passed (at most one turn).
      long long last = now / EventService::kSlotMs - 1;
      if (last - ev.wheelDone > static_cast<long long>(ev.wheel.size()))
        ev.wheelDone = last - static_cast<long long>(ev.wheel.size());
      for (; ev.wheelDone < last; ev.wheelDone++) {
        size_t slot = static_cast<size_t>(ev.wheelDone + 1) % ev.wheel.size();
        for (int fd = ev.wheel[slot]; fd >= 0;) {
          int next = ev.watches[static_cast<size_t>(fd)].next;
          // Watches of a later turn stay.
          if (ev.watches[static_cast<size_t>(fd)].deadline <= now) {
            epoll_ctl(ev.connEp, EPOLL_CTL_DEL, fd, nullptr);
            fired.push_back(takeWatch(ev, fd));
            firedTimeout.push_back(1);
          }
          fd = next;
        }
      }
      if (ev.resumeAt && ev.resumeAt <= now && exitOf(mpr) == MPR_EXIT_NONE) resumeListeners(ev);
    }
    for (size_t i = 0; i < fired.size(); i++)
      fired[i].proc(fired[i].data, firedTimeout[i]);
    for (MprSocket *sp : ready) {
      int err = acceptOn(sp);
      std::lock_guard<SpinMutex> g(ev.mutex);
      if (err) {
        pauseListeners(mpr, ev, err);
        break;
      }
      ev.pauseLogged = false;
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
  uint64_t one = 1;
  ssize_t rc = write(priv(mpr)->events.wakeFd, &one, sizeof one);
  (void)rc;
}

int watchFd(Mpr *mpr, int fd, WatchProc proc, void *data, int timeoutMs, int events, bool fresh,
            long long openedAt, int headBytes) {
  if (!mpr || !mpr->priv || fd < 0) return -1;
  EventService &ev = priv(mpr)->events;
  bool wake = false;
  epoll_event e{};
  e.events = ((events & kWatchRead) ? EPOLLIN | EPOLLRDHUP : 0u) |
             ((events & kWatchWrite) ? EPOLLOUT : 0u) | EPOLLONESHOT;
  {
    std::lock_guard<SpinMutex> g(ev.mutex);
    if (exitOf(mpr) != MPR_EXIT_NONE || !ev.running) return -1;
    if (static_cast<size_t>(fd) >= ev.watches.size())
      ev.watches.resize(static_cast<size_t>(fd) + 64);
    EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
    if (w.proc) takeWatch(ev, fd);
    w.proc = proc;
    w.data = data;
    w.generation++;
    w.deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
    ev.watchCount++;
    if (events & (kWatchIdle | kWatchHead)) {
      idleAdd(ev, fd);
      w.head = (events & kWatchHead) != 0;
      w.openedAt = openedAt;
      w.headBytes = headBytes;
    }
    if (events & kWatchStalled) stallAdd(ev, fd, openedAt);
    if (w.deadline) {
      wheelAdd(ev, fd);
      wake = w.deadline < ev.sleepUntil;
    }
    e.data.u64 = watchTag(fd, w.generation);
  }
  // Armed outside the lock: whoever takes the event checks the generation,
  // so a watch timed out meanwhile is never run twice.
  bool armed = fresh ? epoll_ctl(ev.connEp, EPOLL_CTL_ADD, fd, &e) == 0 ||
                           (errno == EEXIST && epoll_ctl(ev.connEp, EPOLL_CTL_MOD, fd, &e) == 0)
                     : epoll_ctl(ev.connEp, EPOLL_CTL_MOD, fd, &e) == 0 ||
                           (errno == ENOENT && epoll_ctl(ev.connEp, EPOLL_CTL_ADD, fd, &e) == 0);
  if (!armed) {
    std::lock_guard<SpinMutex> g(ev.mutex);
    EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
    // Taken meanwhile (timed out, or closed for a new connection, its
    // descriptor closed with it): its callback owns the data now, and the
    // caller must not touch it again.
    if (!w.proc || watchTag(fd, w.generation) != e.data.u64) return 0;
    takeWatch(ev, fd);
    return -1;
  }
  // Only a deadline earlier than the thread's planned wake-up needs it.
  if (wake) wakeEvents(mpr);
  return 0;
}

void unwatchFd(Mpr *mpr, int fd) {
  if (!mpr || !mpr->priv || fd < 0) return;
  EventService &ev = priv(mpr)->events;
  std::lock_guard<SpinMutex> g(ev.mutex);
  if (static_cast<size_t>(fd) >= ev.watches.size() || !ev.watches[static_cast<size_t>(fd)].proc)
    return;
  epoll_ctl(ev.connEp, EPOLL_CTL_DEL, fd, nullptr);
  takeWatch(ev, fd);
}

bool evictIdle(Mpr *mpr) {
  EventService &ev = priv(mpr)->events;
  EventService::Watch victim;
  {
    std::lock_guard<SpinMutex> g(ev.mutex);
    // The longest idle first; one whose next request has just arrived is
    // left to be served (a few are looked at), one whose client has gone
    // is the best choice. A begun head is closed only while it comes too
    // slowly.
    int chosen = -1;
    long long now = nowMs();
    for (int fd = ev.idleHead, looked = 0; fd >= 0 && looked < 32 && chosen < 0; looked++) {
      const EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
      bool slow = !w.head || w.headBytes < kMinHeadRate * (now - w.openedAt) / 1000;
      pollfd pfd = {fd, POLLIN | POLLRDHUP, 0};
      if (slow && (poll(&pfd, 1, 0) == 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))))
        chosen = fd;
      fd = w.idleNext;
    }
    if (chosen < 0) return false;
    epoll_ctl(ev.connEp, EPOLL_CTL_DEL, chosen, nullptr);
    victim = takeWatch(ev, chosen);
  }
  victim.proc(victim.data, kEvicted);
  return true;
}

bool evictStalled(Mpr *mpr, int minMs) {
  if (!mpr || !mpr->priv) return false;
  EventService &ev = priv(mpr)->events;
  EventService::Watch victim;
  {
    std::lock_guard<SpinMutex> g(ev.mutex);
    // The list holds at most one watch per program place.
    int chosen = -1;
    long long oldest = nowMs() - minMs;
    for (int fd = ev.stallHead; fd >= 0; fd = ev.watches[static_cast<size_t>(fd)].stallNext) {
      const EventService::Watch &w = ev.watches[static_cast<size_t>(fd)];
      if (w.stalledSince <= oldest) {
        chosen = fd;
        oldest = w.stalledSince;
      }
    }
    if (chosen < 0) return false;
    epoll_ctl(ev.connEp, EPOLL_CTL_DEL, chosen, nullptr);
    victim = takeWatch(ev, chosen);
  }
  victim.proc(victim.data, kEvicted);
  return true;
}

void countConnection(Mpr *mpr, int delta) {
  if (mpr && mpr->priv) priv(mpr)->events.connections.fetch_add(delta, std::memory_order_relaxed);
}

bool atConnectionCap(Mpr *mpr) {
  EventService &ev = priv(mpr)->events;
  return ev.connectionCap > 0 && ev.connections.load(std::memory_order_relaxed) >= ev.connectionCap;
}

bool takeCommand(Mpr *mpr) {
  if (!mpr || !mpr->priv) return true;
  EventService &ev = priv(mpr)->events;
  if (ev.commandCap <= 0) {
    ev.commands.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  int n = ev.commands.load(std::memory_order_relaxed);
  while (n < ev.commandCap)
    if (ev.commands.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

int commandBound(Mpr *mpr) {
  return mpr && mpr->priv ? priv(mpr)->events.commandCap : 0;
}

void releaseCommand(Mpr *mpr) {
  if (mpr && mpr->priv) priv(mpr)->events.commands.fetch_sub(1, std::memory_order_relaxed);
}

void addListener(Mpr *mpr, MprSocket *sp) {
  EventService &ev = priv(mpr)->events;
  std::lock_guard<SpinMutex> g(ev.mutex);
  ev.listeners.push_back(sp);
  if (!ev.listenersPaused) listenerWatch(ev, sp, true);
}

void removeListener(Mpr *mpr, MprSocket *sp) {
  if (!mpr || !mpr->priv) return;
  EventService &ev = priv(mpr)->events;
  std::lock_guard<SpinMutex> g(ev.mutex);
  for (auto it = ev.listeners.begin(); it != ev.listeners.end(); ++it)
    if (*it == sp) {
      if (!ev.listenersPaused && sp->fd >= 0) listenerWatch(ev, sp, false);
      ev.listeners.erase(it);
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
  p->events.epfd = epoll_create1(EPOLL_CLOEXEC);
  p->events.connEp = epoll_create1(EPOLL_CLOEXEC);
  p->events.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  p->workers.jobFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeTag;
  epoll_event j = e;
  if (p->events.epfd < 0 || p->events.connEp < 0 || p->events.wakeFd < 0 || p->workers.jobFd < 0 ||
      epoll_ctl(p->events.epfd, EPOLL_CTL_ADD, p->events.wakeFd, &e) < 0 ||
      epoll_ctl(p->events.connEp, EPOLL_CTL_ADD, p->workers.jobFd, &j) < 0) {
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
  gSignalFlag = &priv(mpr)->gracefulSignal;
  gSignalFd = priv(mpr)->events.wakeFd;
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
    std::lock_guard<SpinMutex> g(p->events.mutex);
    p->events.running = true;
    budgetFor(workers, &p->events.connectionCap, &p->events.commandCap);
  }
  mprLog(mpr, 2, "Connections: at most %d open, CGI programs at most %d", p->events.connectionCap,
         p->events.commandCap);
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
  std::lock_guard<SpinMutex> g(w.mutex);
  if (w.stopping) return MPR_ERR_CANT_ACCESS;
  if (tWorker && !tNextJob.first) {
    // Queued by a worker (a connection whose head it has read): it serves
    // the job itself as soon as the current one returns.
    tNextJob = {fn, data};
    return 0;
  }
  w.jobs.emplace_back(fn, data);
  signalJobs(w);
  return 0;
}

void mprTerminate(MprCtx ctx, int strategy) {
  Mpr *mpr = mprGetMpr(ctx);
  if (!mpr) return;
  if (strategy == MPR_EXIT_IMMEDIATE && gSignalFd >= 0) _exit(0);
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
  std::unique_lock<SpinMutex> g(p->workers.mutex);
  p->workers.idle.wait_until(g, limit,
                             [&] { return p->workers.active == 0 && p->workers.jobs.empty(); });
  return exitOf(mpr);
}

void mprDestroy(Mpr *mpr) {
  if (!mpr) return;
  MprPriv *p = priv(mpr);
  if (exitOf(mpr) == MPR_EXIT_NONE) beginStop(mpr, MPR_EXIT_GRACEFUL);
  {
    std::lock_guard<SpinMutex> g(p->events.mutex);
    p->events.running = false;
  }
  wakeEvents(mpr);
  if (p->events.thread.joinable()) p->events.thread.join();
  {
    std::lock_guard<SpinMutex> g(p->workers.mutex);
    p->workers.stopping = true;
    signalJobs(p->workers);
  }
  for (auto &t : p->workers.threads)
    if (t.joinable()) t.join();
  // Watches left over (connections still waiting) are handed back as timed
  // out so that their owners release them.
  std::vector<EventService::Watch> left;
  {
    std::lock_guard<SpinMutex> g(p->events.mutex);
    for (size_t fd = 0; fd < p->events.watches.size(); fd++)
      if (p->events.watches[fd].proc) left.push_back(takeWatch(p->events, static_cast<int>(fd)));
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

// One line per message, unambiguous: control characters (C0, DEL and the
// C1 set U+0080-U+009F), bytes that are no part of well-formed UTF-8 (a
// lone 0x9b is a terminal's CSI) and the backslash itself are shown as
// \xNN, so a client's literal "\x0a" never reads as an escaped line end.
static std::string escapeLogText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  auto esc = [&](unsigned char c) {
    char b[8];
    snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  };
  const auto *p = reinterpret_cast<const unsigned char *>(line.data());
  size_t n = line.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f || c == '\\')
        esc(c);
      else
        out += static_cast<char>(c);
      i++;
      continue;
    }
    // Length and first continuation range of a well-formed sequence.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool ok = len && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (size_t k = 2; ok && k < len; k++)
      ok = p[i + k] >= 0x80 && p[i + k] <= 0xbf;
    // U+0080-U+009F, the C1 controls, are escaped like the bytes they are.
    bool c1 = ok && c == 0xc2 && p[i + 1] <= 0x9f;
    if (!ok || c1) {
      size_t m = ok ? len : 1;
      for (size_t k = 0; k < m; k++)
        esc(p[i + k]);
      i += m;
    } else {
      out.append(line.data() + i, len);
      i += len;
    }
  }
  return out;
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
  while (!line.empty() && line.back() == '\n')
    line.pop_back();
  std::string out = escapeLogText(line);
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
