/*
 * Runs an event loop over poll: descriptors, listeners and timers are registered in a context, and
 * their callbacks run when they become ready. collect polls and appends to the context's ready
 * queue, evGetNext takes one entry off it as an event, and evDispatch looks the registration up
 * again and calls it. evMainLoop and evRunOnce drive these steps. Queue entries hold ids, not
 * pointers, so a callback may cancel a registration that is already queued. Nothing here takes a
 * lock.
 */
#include "quarn/eventlib.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <new>
#include <vector>

namespace {

struct Sel {
  int fd;
  int mask;
  // Null for listeners; evDispatch chooses between the two callbacks by testing conn_fn.
  evFileFunc file_fn;
  evConnFunc conn_fn; // set for listeners
  void *uap;
};

struct Timer {
  timespec due;
  timespec inter;
  evTimerFunc func;
  void *uap;
  // Set while an entry for this timer waits in the ready queue or in an undispatched event, so
  // that one expiry is not queued twice.
  bool queued;
};

struct Ready {
  uint64_t id;
  int mask; // 0: a timer
};

struct Ctx {
  // Counts up and is not reused, so a stale queue entry cannot match a later registration.
  // Starting at 1 keeps handles from being null.
  uint64_t next_id = 1;
  std::map<uint64_t, Sel> sels;
  std::map<uint64_t, Timer> timers;
  std::deque<Ready> ready;
};

bool before(const timespec &a, const timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Milliseconds until the earliest timer not yet queued (rounded up), or -1.
int next_timer_ms(const Ctx *c, const timespec &now) {
  const timespec *first = nullptr;
  for (auto &[id, t] : c->timers)
    if (!t.queued && (!first || before(t.due, *first))) first = &t.due;
  if (!first) return -1;
  if (!before(now, *first)) return 0;
  // With 1.2 ms left this gives 2 ms. Rounding down would end the poll before the timer is due and
  // make the loop spin.
  int64_t ns = (int64_t)(first->tv_sec - now.tv_sec) * 1000000000 + (first->tv_nsec - now.tv_nsec);
  int64_t ms = (ns + 999999) / 1000000;
  // The cap keeps the value inside an int; evGetNext simply polls again if the timer is still not
  // due.
  return ms > 86400000 ? 86400000 : (int)ms;
}

// Queues every timer that is due; returns how many.
int queue_due(Ctx *c) {
  timespec now = evNowTime();
  int n = 0;
  for (auto &[id, t] : c->timers) {
    if (t.queued || before(now, t.due)) continue;
    t.queued = true;
    c->ready.push_back(Ready{id, 0});
    n++;
  }
  return n;
}

Ctx *ctx_of(evContext c) {
  return static_cast<Ctx *>(c.opaque);
}
// The handle is the number itself in pointer form and must not be dereferenced.
void *id_ptr(uint64_t id) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}
uint64_t ptr_id(void *p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// Files v under a fresh id in m, one of c's selections or timers.
template <class V> int add(Ctx *c, std::map<uint64_t, V> &m, const V &v, uint64_t *out) {
  // The callers are C functions, so an allocation failure becomes ENOMEM here instead of an
  // exception passing through them.
  try {
    uint64_t id = c->next_id++;
    m.emplace(id, v);
    *out = id;
    return 0;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

// Polls every selection once; queues what is ready. Returns -1 on error.
int collect(Ctx *c, int timeout_ms) {
  std::vector<pollfd> pfds;
  std::vector<uint64_t> ids;
  pfds.reserve(c->sels.size());
  for (auto &[id, s] : c->sels) {
    short ev = 0;
    if (s.mask & EV_READ) ev |= POLLIN;
    if (s.mask & EV_WRITE) ev |= POLLOUT;
    if (s.mask & EV_EXCEPT) ev |= POLLPRI;
    pfds.push_back(pollfd{s.fd, ev, 0});
    ids.push_back(id);
  }
  int tm = next_timer_ms(c, evNowTime());
  // With no descriptor and no pending timer a wait could never end, so it is refused.
  if (pfds.empty() && tm < 0) {
    errno = ENOENT;
    return -1;
  }
  // A negative timeout means no limit, so any pending timer replaces it; otherwise the shorter
  // wait wins.
  if (tm >= 0 && (timeout_ms < 0 || tm < timeout_ms)) timeout_ms = tm;
  int n;
  do {
    n = poll(pfds.data(), pfds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  // Due timers are queued ahead of the descriptors found by the same poll, in order of id rather
  // than of due time.
  int fired = queue_due(c);
  if (n == 0) return fired;
  for (size_t i = 0; i < pfds.size(); i++) {
    short r = pfds[i].revents;
    if (!r) continue;
    const Sel &s = c->sels.at(ids[i]);
    int m = 0;
    // Hang-up and errors wake readers (they read the end) and writers alike.
    if ((s.mask & EV_READ) && (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) m |= EV_READ;
    if ((s.mask & EV_WRITE) && (r & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) m |= EV_WRITE;
    if ((s.mask & EV_EXCEPT) && (r & POLLPRI)) m |= EV_EXCEPT;
    if (m) c->ready.push_back(Ready{ids[i], m});
  }
  return n + fired;
}

void accept_one(evContext ctx, const Sel &s) {
  sockaddr_storage ra{}, la{};
  socklen_t ralen = sizeof ra, lalen = sizeof la;
  int fd = accept4(s.fd, reinterpret_cast<sockaddr *>(&ra), &ralen, SOCK_CLOEXEC);
  if (fd < 0) {
    // The connection may be gone by now, or a signal came in; the listener stays registered and
    // the next poll tries again. Other errors reach the callback as descriptor -1.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
    s.conn_fn(ctx, s.uap, -1, nullptr, 0, nullptr, 0);
    return;
  }
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&la), &lalen) < 0) lalen = 0;
  s.conn_fn(ctx, s.uap, fd, &la, (int)lalen, &ra, (int)ralen);
}

} // namespace

extern "C" int evCreate(evContext *ctx) {
  if (!ctx) {
    errno = EINVAL;
    return -1;
  }
  ctx->opaque = new (std::nothrow) Ctx;
  if (!ctx->opaque) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

extern "C" int evDestroy(evContext ctx) {
  delete ctx_of(ctx);
  return 0;
}

extern "C" int evListen(evContext ctx, int fd, int maxconn, evConnFunc func, void *uap,
                        evConnID *id) {
  Ctx *c = ctx_of(ctx);
  if (!c || fd < 0 || !func) {
    errno = EINVAL;
    return -1;
  }
  if (listen(fd, maxconn) < 0) return -1;
  int fl = fcntl(fd, F_GETFL);
  // Without this, accept4 could block the whole loop when a client leaves between poll and accept.
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  uint64_t nid;
  if (add(c, c->sels, Sel{fd, EV_READ, nullptr, func, uap}, &nid) < 0) return -1;
  if (id) id->opaque = id_ptr(nid);
  return 0;
}

// Only the registration goes; the descriptor stays open and remains the caller's.
extern "C" int evCancelConn(evContext ctx, evConnID id) {
  Ctx *c = ctx_of(ctx);
  if (!c || !c->sels.erase(ptr_id(id.opaque))) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

extern "C" int evSelectFD(evContext ctx, int fd, int eventmask, evFileFunc func, void *uap,
                          evFileID *id) {
  Ctx *c = ctx_of(ctx);
  if (!c || fd < 0 || !func || !(eventmask & (EV_READ | EV_WRITE | EV_EXCEPT))) {
    errno = EINVAL;
    return -1;
  }
  uint64_t nid;
  if (add(c, c->sels, Sel{fd, eventmask, func, nullptr, uap}, &nid) < 0) return -1;
  if (id) id->opaque = id_ptr(nid);
  return 0;
}

extern "C" int evDeselectFD(evContext ctx, evFileID id) {
  Ctx *c = ctx_of(ctx);
  if (!c || !c->sels.erase(ptr_id(id.opaque))) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

extern "C" int evGetNext(evContext ctx, evEvent *ev, int options) {
  Ctx *c = ctx_of(ctx);
  if (!c || !ev) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    while (!c->ready.empty()) {
      Ready r = c->ready.front();
      c->ready.pop_front();
      if (r.mask ? !c->sels.count(r.id) : !c->timers.count(r.id))
        continue; // deselected or cleared since it was polled
      // The event is a heap copy that evDispatch frees, so each event must be dispatched exactly
      // once.
      Ready *p = new (std::nothrow) Ready(r);
      if (!p) {
        errno = ENOMEM;
        return -1;
      }
      ev->opaque = p;
      return 0;
    }
    int n = collect(c, (options & EV_POLL) ? 0 : -1);
    if (n < 0) return -1;
    if (n == 0 && (options & EV_POLL)) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

extern "C" int evDispatch(evContext ctx, evEvent ev) {
  Ctx *c = ctx_of(ctx);
  Ready *r = static_cast<Ready *>(ev.opaque);
  if (!c || !r) {
    errno = EINVAL;
    return -1;
  }
  Ready copy = *r;
  // Freed before the callback runs, so every return below is covered.
  delete r;
  if (!copy.mask) {
    auto t = c->timers.find(copy.id);
    if (t == c->timers.end()) return 0;
    Timer tm = t->second; // the callback may clear or set timers
    if (tm.inter.tv_sec == 0 && tm.inter.tv_nsec == 0) {
      c->timers.erase(t);
    } else {
      t->second.queued = false;
      // The next expiry counts from the last due time, not from now, so delays do not add up: due
      // at 10 s with a 2 s interval, a timer run at 11 s is next due at 12 s. The callback still
      // receives 10 s.
      t->second.due = evAddTime(tm.due, tm.inter);
    }
    tm.func(ctx, tm.uap, tm.due, tm.inter);
    return 0;
  }
  auto it = c->sels.find(copy.id);
  if (it == c->sels.end()) return 0;
  Sel s = it->second; // the callback may deselect itself
  if (s.conn_fn)
    accept_one(ctx, s);
  else
    s.file_fn(ctx, s.uap, s.fd, copy.mask);
  return 0;
}

extern "C" int evMainLoop(evContext ctx) {
  evEvent ev;
  // Ends when evGetNext fails, for instance with ENOENT once no selection or timer is left.
  while (evGetNext(ctx, &ev, EV_WAIT) == 0)
    evDispatch(ctx, ev);
  return -1;
}

extern "C" int evRunOnce(evContext ctx, int timeout_ms) {
  Ctx *c = ctx_of(ctx);
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  // Entries left in the queue are served first, without polling or waiting.
  if (c->ready.empty() && collect(c, timeout_ms) < 0) return -1;
  int done = 0;
  evEvent ev;
  while (!c->ready.empty() && evGetNext(ctx, &ev, EV_POLL) == 0) {
    evDispatch(ctx, ev);
    done++;
  }
  return done;
}

// A zero inter makes a one-shot timer. due is a point on the evNowTime clock, not a delay; one
// already past fires at the next poll.
extern "C" int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
                          struct timespec inter, evTimerID *id) {
  Ctx *c = ctx_of(ctx);
  if (!c || !func || due.tv_nsec < 0 || due.tv_nsec >= 1000000000 || inter.tv_sec < 0 ||
      inter.tv_nsec < 0 || inter.tv_nsec >= 1000000000) {
    errno = EINVAL;
    return -1;
  }
  uint64_t nid;
  if (add(c, c->timers, Timer{due, inter, func, uap, false}, &nid) < 0) return -1;
  if (id) id->opaque = id_ptr(nid);
  return 0;
}

// A one-shot timer is removed before its callback runs, so clearing it from there or later gives
// ENOENT.
extern "C" int evClearTimer(evContext ctx, evTimerID id) {
  Ctx *c = ctx_of(ctx);
  if (!c || !c->timers.erase(ptr_id(id.opaque))) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

extern "C" struct timespec evNowTime(void) {
  // The monotonic clock keeps timers steady when the system time is set, so wall-clock times must
  // not be used as due times.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

extern "C" struct timespec evConsTime(time_t sec, long nsec) {
  timespec t{};
  // Whole seconds in nsec are carried over: 1 s and 2500000000 ns become 3 s and 500000000 ns.
  t.tv_sec = sec + nsec / 1000000000;
  t.tv_nsec = nsec % 1000000000;
  return t;
}

extern "C" struct timespec evAddTime(struct timespec a, struct timespec b) {
  timespec t{};
  t.tv_sec = a.tv_sec + b.tv_sec;
  t.tv_nsec = a.tv_nsec + b.tv_nsec;
  // One carry is enough when both nanosecond parts are below a second: 0.7 s plus 0.6 s gives 1 s
  // and 300000000 ns.
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

// Listeners count as selections too; timers do not.
extern "C" int evSelectionCount(evContext ctx) {
  Ctx *c = ctx_of(ctx);
  return c ? (int)c->sels.size() : 0;
}
