/*
 * Opens, accepts and closes named local sockets, each with a buffered reader and writer on one
 * descriptor, and serves accepted peers from an event loop. Input goes from read_cb to the
 * listener's ready function or to default_reader, which passes lines to the input callback;
 * answers queue in the writer, and wflush_cb sends what the socket did not take at once. A peer
 * whose queue reaches the bound is paused until it drains or its deadline closes it. Closing frees
 * the socket, so nothing may touch it afterwards. The unsolicited socket, the bound and the text
 * buffers are shared by the whole process.
 */
#include "quarn/mgmt_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quarn/fwbuf_format.h"
#include "quarn/logging.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/rtbl.h"

namespace {

constexpr int kBufSize = 65536;
constexpr int kSlots = 32;
// Ring of heap pointers. What a caller stores in a slot lasts until the slot comes round again, 32
// requests later, or until the last counted socket closes.
void *g_slots[kSlots];
int g_slot = 0;
// Results of the address functions point into these three buffers, so a later call can overwrite
// them; copy a result that must outlive the next call.
char g_text[256]; // soc_satoascii
char g_name[256]; // soc_satoname_rt
char g_fmt[256];  // soc_satonamef / soc_satoasciif

const char *const *tags(int row) {
  return errmsg_quarn_management_socket_tags[row];
}

// Builds the socket path in a static buffer that the next call overwrites. Prefix "/a/" and
// service "x" give "/a/var/run/x_mgmt"; a null prefix or service counts as empty.
const char *default_name(const char *service) {
  static char buf[1024];
  const char *prefix = path_corvane_prefix();
  size_t n = prefix ? strlen(prefix) : 0;
  while (n > 0 && prefix[n - 1] == '/')
    n--; // the prefix ends in "/"; so does not the path
  snprintf(buf, sizeof buf, "%.*s%s%s_mgmt", (int)n, prefix ? prefix : "", "/var/run/",
           service ? service : "");
  return buf;
}

// Bytes already in the reader count as pending, because select() on the descriptor cannot see
// them.
bool input_pending(mgmt_sock_t *s) {
  return (s->ms_state & MS_INPUT_READY) || (s->ms_fbp && s->ms_fbp->fb_left > 0);
}

// True (and marked) when the unsolicited socket wants attention first.
bool unsolicited_ready() {
  mgmt_sock_t *u = unsolicited_msp;
  if (!u || !input_pending(u)) return false;
  u->ms_state |= MS_INPUT_READY;
  return true;
}

// The unsolicited socket goes first unless it is the one being used, or the call or the socket
// opts out with MS_NO_UNSOLICITED.
bool check_unsolicited(mgmt_sock_t *msp, uint32_t flags) {
  return unsolicited_msp && unsolicited_msp != msp &&
         !((flags | msp->ms_state) & MS_NO_UNSOLICITED);
}

// Null, meaning no limit, unless MS_USE_TIMEOUT is set; otherwise a copy in the caller's tv, so
// the stored time-out keeps its value.
struct timeval *sock_timeout(mgmt_sock_t *msp, struct timeval *tv) {
  if (!(msp->ms_state & MS_USE_TIMEOUT)) return nullptr;
  *tv = msp->ms_timeout;
  return tv;
}

// Callbacks for one listening descriptor, copied by accept_cb into each socket it sets up. Only
// input is required; hello, goodbye and ready may be null.
struct Listener {
  mgmt_sock_hello_fn hello;
  mgmt_sock_cb_fn goodbye;
  mgmt_sock_input_fn input;
  mgmt_sock_ready_fn ready;
  void *context;
};

// Listeners live as long as the process (event contexts do not hand them back).
std::vector<std::unique_ptr<Listener>> g_listeners;

void wflush_cb(evContext ctx, void *uap, int fd, int mask);
void read_cb(evContext ctx, void *uap, int fd, int mask);

uint32_t g_out_max = MGMT_SOCK_OUTPUT_MAX;
uint32_t g_out_seconds = MGMT_SOCK_OUTPUT_SECONDS;

// A peer that does not take its answers is not read until they drain: what
// it sends then waits in its own socket, not in our memory.
bool over_bound(const mgmt_sock_t *msp) {
  // Reaching the bound is enough: at the default, 1,048,575 queued bytes pass and 1,048,576 do
  // not. The sign test keeps a negative count from turning into a huge unsigned number.
  return msp->ms_fwbp && msp->ms_fwbp->fwb_queued >= 0 &&
         (uint32_t)msp->ms_fwbp->fwb_queued >= g_out_max;
}

// Output only queued (written without write-through) may go at once: the
// peer is over the bound only with what its socket does not take.
bool over_bound_after_flush(evContext ctx, mgmt_sock_t *msp) {
  mgmt_sock_ev_flush(ctx, msp);
  return over_bound(msp);
}

void deadline_cb(evContext, void *uap, struct timespec, struct timespec) {
  auto *msp = static_cast<mgmt_sock_t *>(uap);
  // Cleared before the close, because mgmt_sock_close reaches stop_deadline, which would otherwise
  // clear a timer that no longer exists.
  if (msp->ms_ev) msp->ms_ev->timer_set = 0; // a one-shot timer is gone once fired
  logging(LOG_WARNING,
          "mgmt_sock: peer on descriptor %d took none of its %d bytes of queued output (bound %u) "
          "for %u s: closed",
          msp->ms_fd, msp->ms_fwbp ? (int)msp->ms_fwbp->fwb_queued : 0, g_out_max, g_out_seconds);
  // The queued bytes are the ones the peer does not take, so an ordinary close would keep the
  // writer alive waiting for them.
  mgmt_sock_close(msp, FWBUF_FORCE);
}

void stop_deadline(mgmt_sock_ev_t *ev) {
  if (ev->timer_set) evClearTimer(ev->ctx, ev->timer);
  ev->timer_set = 0;
}

// The deadline of a paused peer, from now: it runs while the peer takes
// nothing of its output.
void start_deadline(evContext ctx, mgmt_sock_t *msp) {
  mgmt_sock_ev_t *ev = msp->ms_ev;
  // A restart replaces the running deadline; otherwise the earlier timer would still fire and
  // close a peer that has made progress.
  stop_deadline(ev);
  struct timespec due = evAddTime(evNowTime(), evConsTime((time_t)g_out_seconds, 0));
  if (evSetTimer(ctx, deadline_cb, msp, due, evConsTime(0, 0), &ev->timer) == 0) ev->timer_set = 1;
}

// Stops reading the peer until its output drains; the deadline closes it.
void pause_reading(evContext ctx, mgmt_sock_t *msp) {
  mgmt_sock_ev_t *ev = msp->ms_ev;
  // A peer that is already paused keeps its deadline; starting it again here would extend the time
  // without any progress.
  if (!ev || ev->paused) return;
  if (ev->rselected) evDeselectFD(ev->ctx, ev->rid);
  ev->rselected = 0;
  ev->paused = 1;
  start_deadline(ctx, msp);
  logging(LOG_DEBUG, "mgmt_sock: peer on descriptor %d has %d bytes of output queued: not read",
          msp->ms_fd, (int)msp->ms_fwbp->fwb_queued);
  // Leaves the write watch on while output stays queued, and it is wflush_cb that resumes reading.
  mgmt_sock_ev_flush(ctx, msp);
}

// Reads the peer again, beginning with the input it sent meanwhile.
void resume_reading(evContext ctx, mgmt_sock_t *msp) {
  mgmt_sock_ev_t *ev = msp->ms_ev;
  stop_deadline(ev);
  // Has to be cleared before read_cb runs below, since read_cb returns at once for a paused peer.
  ev->paused = 0;
  if (evSelectFD(ctx, msp->ms_fd, EV_READ, read_cb, msp, &ev->rid) < 0) {
    mgmt_sock_close(msp, FWBUF_FORCE);
    return;
  }
  ev->rselected = 1;
  // Lines already in the reader raise no read event and would wait until the peer sends more. The
  // call may close msp, so nothing follows it.
  if (fbuf_has_pending(msp->ms_fbp)) read_cb(ctx, msp, msp->ms_fd, EV_READ);
}

// Acts only on a change, so repeated calls are harmless. If the selection fails, selected stays 0
// and the next call with on set tries again.
void watch_write(mgmt_sock_wflush *wf, bool on) {
  if (on && !wf->selected) {
    if (evSelectFD(wf->ctx, wf->fd, EV_WRITE, wflush_cb, wf, &wf->wid) == 0) wf->selected = 1;
  } else if (!on && wf->selected) {
    evDeselectFD(wf->ctx, wf->wid);
    wf->selected = 0;
  }
}

// Runs when a watched descriptor can take output. The writer may have outlived its socket, so its
// FWBUF_CLOSE flag is tested before anything that belongs to the socket.
void wflush_cb(evContext ctx, void *uap, int, int) {
  auto *wf = static_cast<mgmt_sock_wflush *>(uap);
  fwbuf_t *w = wf->writer;
  if (w->fwb_flags & FWBUF_CLOSE) { // the socket is gone; the pass finishes the writer
    if (!(w->fwb_flags & FWBUF_ON_LIST)) {
      watch_write(wf, false);
      return;
    }
    fwbuf_flush(nullptr, 0); // may destroy w and wf
    return;
  }
  ssize_t r = fwbuf_flush(w, 0);
  // With an empty queue the watch must end, since an idle socket is nearly always writable and
  // would keep raising the event.
  if (r < 0 || w->fwb_queued == 0) watch_write(wf, false);
  // Closing a socket clears wf->msp but leaves wf to the writer, so a null here means there is no
  // peer to resume.
  mgmt_sock_t *msp = wf->msp;
  if (!msp || !msp->ms_ev || !msp->ms_ev->paused) return;
  if (r < 0) // the peer is gone: its output can never go
    mgmt_sock_close(msp, FWBUF_FORCE);
  else if (!over_bound(msp))
    resume_reading(ctx, msp);
  else if (r > 0) // it reads, if slowly: the deadline counts from its progress
    start_deadline(ctx, msp);
}

// The writer owns wf, and this callback frees it. It cannot go with the socket, because a writer
// with output left still needs its write watch after mgmt_sock_close.
void wflush_close(fwbuf_t *, void *arg) {
  auto *wf = static_cast<mgmt_sock_wflush *>(arg);
  if (!wf) return;
  watch_write(wf, false);
  free(wf);
}

// Flushes, then closes the peer once its output is out (or at once on failure).
void close_after_flush(evContext ctx, mgmt_sock_t *msp) {
  ssize_t r = msp->ms_fwbp->fwb_queued > 0 ? fwbuf_flush(msp->ms_fwbp, 0) : 0;
  if (r < 0) {
    mgmt_sock_close(msp, FWBUF_FORCE);
    return;
  }
  // Sets the write watch while msp still exists. mgmt_sock_evClose does not remove it, so
  // wflush_cb can finish the writer after the close.
  mgmt_sock_ev_flush(ctx, msp);
  mgmt_sock_close(msp, 0);
}

// Feeds the input callback one line at a time and ends in one of three ways: paused at the bound,
// closed, or flushed with the peer still open.
void default_reader(evContext ctx, mgmt_sock_t *msp) {
  mgmt_sock_ev_t *ev = msp->ms_ev;
  fbuf_t *f = msp->ms_fbp;
  // Buffered lines are served before the descriptor is read again, which keeps the input of a
  // resumed peer in order.
  if (!fbuf_has_line(f)) fbuf_read_ready(f);
  while (fbuf_has_line(f)) {
    // Checked before a line is taken, as each answer may add output; on a pause the line stays in
    // the reader for resume_reading.
    if (over_bound(msp) && over_bound_after_flush(ctx, msp)) {
      pause_reading(ctx, msp);
      return;
    }
    char *line = fbuf_gets(f);
    if (!line) break;
    if (f->fb_left > 0)
      msp->ms_state |= MS_INPUT_READY;
    else
      msp->ms_state &= ~MS_INPUT_READY;
    // A negative result ends the connection after the queued answers are sent. The callback must
    // not close msp itself: ev, f and msp are used after it returns.
    if (ev->input(msp, line, ev->context) < 0) {
      close_after_flush(ctx, msp);
      return;
    }
  }
  // Looked at after the loop, so complete lines that came with the end of input are still
  // answered.
  if (f->fb_flags & (FBUF_EOF | FBUF_XML_EOF)) {
    close_after_flush(ctx, msp);
    return;
  }
  mgmt_sock_ev_flush(ctx, msp);
}

void read_cb(evContext ctx, void *uap, int, int) {
  auto *msp = static_cast<mgmt_sock_t *>(uap);
  if (!msp->ms_ev || msp->ms_ev->paused) return;
  // Done here as well as in default_reader, so that listeners with their own ready function are
  // held to the bound too.
  if (over_bound(msp) && over_bound_after_flush(ctx, msp)) {
    pause_reading(ctx, msp);
    return;
  }
  if (msp->ms_ev->ready)
    msp->ms_ev->ready(ctx, msp);
  else
    default_reader(ctx, msp);
}

void accept_cb(evContext ctx, void *uap, int fd, const void *, int, const void *ra, int ralen) {
  auto *l = static_cast<Listener *>(uap);
  if (fd < 0) return;
  if (!l) {
    close(fd);
    return;
  }
  // Until this succeeds the descriptor has to be closed here; from then on mgmt_sock_close takes
  // care of it.
  mgmt_sock_t *msp = mgmt_sock_fdopen(fd, 0);
  if (!msp) {
    close(fd);
    return;
  }
  mgmt_non_listener_socks++;
  // Makes mgmt_sock_close take the count down again. Sockets from mgmt_sock_connect or
  // mgmt_sock_accept are not counted.
  msp->ms_counted = 1;
  msp->ms_goodbye = l->goodbye;
  auto *ev = static_cast<mgmt_sock_ev_t *>(calloc(1, sizeof(mgmt_sock_ev_t)));
  auto *wf = static_cast<mgmt_sock_wflush *>(calloc(1, sizeof(mgmt_sock_wflush)));
  // free() accepts null, so one path serves either failure. Neither block is attached to msp yet,
  // so the close does not touch them.
  if (!ev || !wf) {
    free(ev);
    free(wf);
    mgmt_sock_close(msp, FWBUF_FORCE);
    return;
  }
  ev->ctx = ctx;
  ev->input = l->input;
  ev->ready = l->ready;
  ev->context = l->context;
  ev->wflush = wf;
  wf->ctx = ctx;
  wf->fd = fd;
  wf->writer = msp->ms_fwbp;
  wf->msp = msp;
  msp->ms_ev = ev;
  msp->ms_evclose = mgmt_sock_evClose;
  // From here the writer's callback releases wf and mgmt_sock_evClose releases ev, so a later
  // failure only needs to close the socket.
  msp->ms_fwbp->fwb_close_cb = wflush_close;
  msp->ms_fwbp->fwb_close_arg = wf;
  if (l->hello) {
    quarn_sockaddr_any_t a;
    // Stays null if the address is absent, too long or cannot be converted, so hello has to cope
    // with null.
    const void *pa = nullptr;
    if (ra && ralen > 0 && ralen < 108 &&
        plat_sockaddr_from_linux(static_cast<const sockaddr *>(ra), (socklen_t)ralen, &a) > 0)
      pa = &a;
    // Runs before reading is selected, so no line arrives ahead of it. A refused peer still gets
    // its goodbye call, because ms_goodbye is already set.
    if (l->hello(msp, pa) < 0) {
      mgmt_sock_close(msp, FWBUF_FORCE);
      return;
    }
  }
  if (evSelectFD(ctx, fd, EV_READ, read_cb, msp, &ev->rid) < 0) {
    mgmt_sock_close(msp, FWBUF_FORCE);
    return;
  }
  ev->rselected = 1;
}

} // namespace

extern "C" {

mgmt_sock_t *unsolicited_msp = nullptr;
const char *(*mgmt_sock_name_ptr)(const char *service) = default_name;
int mgmt_non_listener_socks = 0;

const char *mgmt_sock_name(const char *service) {
  // Storing null in mgmt_sock_name_ptr brings back the default naming.
  return (mgmt_sock_name_ptr ? mgmt_sock_name_ptr : default_name)(service);
}

quarn_sockaddr_un_t *mgmt_sock_addr_by_name(const char *service, quarn_sockaddr_un_t *addr) {
  if (!addr) {
    errno = EINVAL;
    return nullptr;
  }
  const char *path = mgmt_sock_name(service);
  if (!path || strlen(path) >= QUARN_SUN_PATH_SIZE) { // a cut path would name another socket
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // The zeroes also end the path: memcpy leaves out the terminator, and the length check above
  // keeps at least one byte free for it.
  memset(addr, 0, sizeof *addr);
  addr->sun_len = QUARN_SUN_LEN;
  addr->sun_family = QUARN_AF_UNIX;
  memcpy(addr->sun_path, path, strlen(path));
  return addr;
}

static int unix_addr(const char *service, sockaddr_storage *ss, socklen_t *len) {
  quarn_sockaddr_un_t a;
  if (!mgmt_sock_addr_by_name(service, &a)) return -1;
  return plat_sockaddr_to_linux(&a, ss, len);
}

mgmt_sock_t *mgmt_sock_connect(const char *service) {
  sockaddr_storage ss;
  socklen_t len;
  if (unix_addr(service, &ss, &len) < 0) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
    // close() may change errno, so the error from connect() is kept across it.
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  mgmt_sock_t *msp = mgmt_sock_fdopen(fd, 0);
  if (!msp) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return msp;
}

// Returns a bound descriptor that is not listening yet and belongs to the caller, or -1 with errno
// set.
int mgmt_sock_bind(const char *service) {
  sockaddr_storage ss;
  socklen_t len;
  if (unix_addr(service, &ss, &len) < 0) {
    int e = errno;
    logging(LOG_ERR, "mgmt_sock bind failure - %s", plat_strerror(e));
    errno = e;
    return -1;
  }
  const char *path = reinterpret_cast<sockaddr_un *>(&ss)->sun_path;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = kBufSize;
  // The buffer sizes are only a wish: a failure is logged and the bind goes on.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
    logging_event(LOG_ERR, "ROROVO_SOCKET_BUFF_ERROR", tags(5),
                  "ROROVO_SOCKET_BUFF_ERROR: Socket buffer error - '%s':", plat_strerror(errno));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
    logging_event(LOG_ERR, "ROROVO_SOCKET_BUFF_ERROR", tags(5),
                  "ROROVO_SOCKET_BUFF_ERROR: Socket buffer error - '%s':", plat_strerror(errno));
  // Remove a stale socket; anything else at the path is left alone.
  struct stat st;
  // lstat() does not follow links, so a symbolic link at the path counts as something else and
  // stays, even if it leads to a socket.
  if (lstat(path, &st) == 0) {
    if (S_ISSOCK(st.st_mode) && unlink(path) < 0 && errno != ENOENT)
      logging(LOG_ERR, "unlink socket file failure - %s", plat_strerror(errno));
  }
  // Owner and group only: the socket is made under a umask that allows no more.
  mode_t old = umask(0117);
  // The mode comes out as 0777 & ~0117 = 0660.
  int r = bind(fd, reinterpret_cast<sockaddr *>(&ss), len);
  // Saved before umask() and close(). The umask belongs to the whole process, which is why it is
  // restored on success and failure alike.
  int e = errno;
  umask(old);
  if (r < 0) {
    close(fd);
    logging(LOG_ERR, "mgmt_sock bind failure - %s", plat_strerror(e));
    errno = e;
    return -1;
  }
  return fd;
}

int mgmt_sock_listen(const char *service) {
  int fd = mgmt_sock_bind(service);
  if (fd < 0) return -1;
  if (listen(fd, 64) < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

mgmt_sock_t *mgmt_sock_accept(int lfd, int want_addr) {
  unsigned char area[108];
  socklen_t alen = sizeof area;
  int fd = accept4(lfd, want_addr ? reinterpret_cast<sockaddr *>(area) : nullptr,
                   want_addr ? &alen : nullptr, SOCK_CLOEXEC);
  if (fd < 1) {
    // Descriptor 0 is not handed out; it is closed and the caller gets null, as for a failed
    // accept.
    if (fd == 0) close(fd);
    return nullptr;
  }
  // A sequenced-packet socket gets a writer that does not wait and sends at most 1,024 bytes per
  // write.
  mgmt_sock_t *msp = mgmt_sock_fdopen(fd, soc_is_seqpacket(fd) ? FWBUF_NBIO : 0);
  if (!msp) close(fd);
  return msp;
}

// Puts a reader and a writer on fd and makes it non-blocking. On null the descriptor is still open
// and the caller has to close it.
mgmt_sock_t *mgmt_sock_fdopen(int fd, uint32_t flags) {
  auto *msp = static_cast<mgmt_sock_t *>(calloc(1, sizeof(mgmt_sock_t)));
  if (!msp) return nullptr;
  // Suspends the mode check in mgmt_sock_nblockio: fd may arrive already non-blocking while the
  // new state bit is still clear.
  msp->ms_state = MS_CONSTRUCT;
  msp->ms_fd = fd;
  msp->ms_fbp = fbuf_fdopen(fd, (flags & FWBUF_NBIO) ? FBUF_NBSOCK : 0);
  if (msp->ms_fbp) msp->ms_fwbp = fwbuf_fdopen(fd, flags & FWBUF_NBIO);
  if (!msp->ms_fbp || !msp->ms_fwbp) {
    fbuf_close(msp->ms_fbp);
    free(msp);
    errno = ENOMEM;
    return nullptr;
  }
  if (mgmt_sock_nblockio(msp, 1) < 0) {
    int e = errno;
    fbuf_close(msp->ms_fbp);
    msp->ms_fwbp->fwb_fd = -1; // the descriptor stays the caller's
    fwbuf_close(msp->ms_fwbp, FWBUF_FORCE);
    free(msp);
    errno = e;
    return nullptr;
  }
  msp->ms_state &= ~MS_CONSTRUCT;
  return msp;
}

// Tears down in a fixed order: goodbye while reader and writer still work, then the event state so
// that no event finds a freed socket, then the reader, the writer and ms_final.
int mgmt_sock_close(mgmt_sock_t *msp, uint32_t wflags) {
  if (!msp) {
    errno = EINVAL;
    return -1;
  }
  // The count drops before goodbye runs. If it reaches 0 the rolling buffers are freed, so a
  // goodbye function cannot rely on earlier slots.
  if (msp->ms_counted) mgmt_cleanup_rolling_buffers();
  if (msp->ms_goodbye) msp->ms_goodbye(msp);
  if (msp->ms_evclose && msp->ms_ev) msp->ms_evclose(msp, msp->ms_ev);
  if (msp->ms_fbp) fbuf_close(msp->ms_fbp);
  // The writer closes the descriptor, at once or, with output left and no FWBUF_FORCE, after
  // draining. It is closed directly only if there is no writer.
  if (msp->ms_fwbp)
    fwbuf_close(msp->ms_fwbp, wflags);
  else if (msp->ms_fd >= 0)
    close(msp->ms_fd);
  // msp itself is still intact here, but ms_fbp and ms_fwbp must no longer be used.
  if (msp->ms_final) msp->ms_final(msp);
  if (unsolicited_msp == msp) unsolicited_msp = nullptr;
  memset(msp, 0, sizeof *msp);
  free(msp);
  return 0;
}

// Returns the previous mode, 1 or 0, so that a caller can put it back, or -1 on failure. Asking
// for the current mode makes no system call.
int mgmt_sock_nblockio(mgmt_sock_t *msp, int on) {
  if (!msp) {
    errno = EINVAL;
    return -1;
  }
  int cur = (msp->ms_state & MS_NBLOCK) ? 1 : 0;
  if ((on != 0) == (cur != 0)) return cur;
  int mode = fcntl(msp->ms_fd, F_GETFL);
  if (mode < 0) return -1;
  if (!(msp->ms_state & MS_CONSTRUCT)) {
    int nblock = cur;
    // The state bit must match the descriptor, so O_NONBLOCK may not be changed behind this
    // function's back.
    INSIST(nblock == ((mode & O_NONBLOCK) != 0));
  }
  if (fcntl(msp->ms_fd, F_SETFL, on ? (mode | O_NONBLOCK) : (mode & ~O_NONBLOCK)) < 0) return -1;
  if (on)
    msp->ms_state |= MS_NBLOCK;
  else
    msp->ms_state &= ~MS_NBLOCK;
  return cur;
}

// Returns the next line. Null can also mean that the unsolicited socket has input to be read
// first, which its MS_INPUT_READY bit shows.
char *mgmt_sock_input(mgmt_sock_t *msp, uint32_t flags) {
  if (!msp) {
    errno = EINVAL;
    return nullptr;
  }
  INSIST(msp->ms_fbp != NULL);
  fbuf_t *f = msp->ms_fbp;
  struct timeval tv;
  if (check_unsolicited(msp, flags)) {
    if (unsolicited_ready()) return nullptr;
    if (!fbuf_has_line(f)) {
      mgmt_sock_t *rs[2] = {msp, unsolicited_msp};
      // The result is not needed: the unsolicited socket is tested again below, and msp is read in
      // either case.
      mgmt_sock_select(rs, 2, nullptr, 0, sock_timeout(msp, &tv));
      if (unsolicited_ready()) return nullptr;
    }
  }
  char *line;
  if (msp->ms_state & MS_USE_TIMEOUT) { // never wait longer than the socket's time-out
    if (!fbuf_has_line(f)) {
      mgmt_sock_t *rs[1] = {msp};
      if (!input_pending(msp) && mgmt_sock_select(rs, 1, nullptr, 0, sock_timeout(msp, &tv)) <= 0) {
        errno = ETIMEDOUT;
        return nullptr;
      }
      fbuf_read_ready(f);
    }
    line = fbuf_has_line(f) ? fbuf_gets(f) : nullptr;
    if (!line && !errno) errno = EWOULDBLOCK;
  } else {
    line = fbuf_gets(f);
  }
  if (f->fb_left > 0)
    msp->ms_state |= MS_INPUT_READY;
  else
    msp->ms_state &= ~MS_INPUT_READY;
  return line;
}

char *mgmt_sock_get_xml_namespace(mgmt_sock_t *msp, int *typep, char **prefixp, char **attrsp,
                                  unsigned flags) {
  if (!msp) {
    errno = EINVAL;
    return nullptr;
  }
  INSIST(msp->ms_fbp != NULL);
  return fbuf_get_xml_namespace(msp->ms_fbp, typep, prefixp, attrsp, flags);
}

char *mgmt_sock_get_xml(mgmt_sock_t *msp, int *typep, char **attrsp, unsigned flags) {
  return mgmt_sock_get_xml_namespace(msp, typep, nullptr, attrsp, flags);
}

// A result of 0 can mean that nothing was taken because the unsolicited socket has input; the
// caller handles that and writes again.
ssize_t mgmt_sock_write(mgmt_sock_t *msp, const void *data, size_t len, uint32_t flags) {
  if (!msp) {
    errno = EBADF;
    return -1;
  }
  INSIST(msp->ms_fwbp != NULL);
  if (check_unsolicited(msp, flags)) {
    if (unsolicited_ready()) return 0;
    struct timeval tv;
    mgmt_sock_t *rs[1] = {unsolicited_msp}, *ws[1] = {msp};
    // Wakes when msp can take output or the unsolicited socket has input. After a time-out the
    // write still goes ahead.
    mgmt_sock_select(rs, 1, ws, 1, sock_timeout(msp, &tv));
    if (unsolicited_ready()) return 0;
  }
  // State bits below 0x800 act as default writer flags for each write. The mask keeps out the
  // higher MS_ bits and also FWBUF_DISCARD, which is 0x0800.
  return fwbuf_write(msp->ms_fwbp, data, len, (flags | msp->ms_state) & MS_WRITER_FLAGS);
}

ssize_t mgmt_sock_vprintf(mgmt_sock_t *msp, uint32_t flags, const char *fmt, va_list ap) {
  // The line-end flags are applied in the formatter and again by the writer. That adds nothing
  // twice, since text that already ends in CR LF is left as it is.
  return quarn::fwbuf_vformat(flags & MS_WRITER_FLAGS, fmt, ap, [&](const char *buf, size_t len) {
    return mgmt_sock_write(msp, buf, len, flags);
  });
}

ssize_t mgmt_sock_printf(mgmt_sock_t *msp, uint32_t flags, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ssize_t r = mgmt_sock_vprintf(msp, flags, fmt, ap);
  va_end(ap);
  return r;
}

ssize_t mgmt_sock_puts(mgmt_sock_t *msp, const char *s, uint32_t flags) {
  if (!s) return 0;
  // An empty string becomes a bare newline, and FWBUF_LF adds no second one to text that already
  // ends in LF.
  if (!*s) return mgmt_sock_write(msp, "\n", 1, flags | FWBUF_LF);
  return mgmt_sock_write(msp, s, strlen(s), flags | FWBUF_LF);
}

// Counts the sockets as ready or waiting, adds both kinds to set and returns the highest
// descriptor, or -1 for none. Null entries, sockets at end of file and descriptors that do not fit
// an fd_set are in neither count.
int mgmt_sock_select_info(mgmt_sock_t **socks, int count, uint32_t which, fd_set *set, int *ready,
                          int *waiting) {
  int maxfd = -1, nready = 0, nwait = 0;
  for (int i = 0; socks && i < count; i++) {
    mgmt_sock_t *s = socks[i];
    if (!s) {
      errno = EINVAL;
      continue;
    }
    if (s->ms_fbp && (s->ms_fbp->fb_flags & FBUF_EOF)) continue;
    if (s->ms_fd < 0 || s->ms_fd >= FD_SETSIZE) {
      errno = EBADF;
      continue;
    }
    if (which == MS_INPUT_READY && input_pending(s)) {
      s->ms_state |= MS_INPUT_READY;
      nready++;
    } else {
      // Clears the result of an earlier round, so that only a new select() can set the bit again.
      s->ms_state &= ~which;
      nwait++;
    }
    if (set) FD_SET(s->ms_fd, set);
    maxfd = std::max(maxfd, s->ms_fd);
  }
  if (ready) *ready = nready;
  if (waiting) *waiting = nwait;
  return maxfd;
}

// Returns the number of ready sockets, 0 after a time-out and -1 if select() fails. The
// MS_INPUT_READY and MS_OUTPUT_READY bits tell which ones are ready.
int mgmt_sock_select(mgmt_sock_t **rsocks, int rcount, mgmt_sock_t **wsocks, int wcount,
                     struct timeval *timeout) {
  fd_set rset, wset;
  FD_ZERO(&rset);
  FD_ZERO(&wset);
  int rr = 0, rw = 0, wr = 0, ww = 0;
  int m1 = mgmt_sock_select_info(rsocks, rcount, MS_INPUT_READY, &rset, &rr, &rw);
  int m2 = mgmt_sock_select_info(wsocks, wcount, MS_OUTPUT_READY, &wset, &wr, &ww);
  int ready = rr + wr;
  // With no waiting socket, select() could add nothing, and with empty sets and no time-out it
  // would not return.
  if (rw + ww == 0) return ready;
  struct timeval zero = {0, 0}, tv;
  struct timeval *tvp = nullptr;
  // Buffered input is already there, so select() only polls, to find out whether other sockets are
  // ready as well.
  if (ready)
    tvp = &zero;
  else if (timeout) {
    // Linux select() changes the timeval it is given, so it works on a copy.
    tv = *timeout;
    tvp = &tv;
  }
  int n;
  do {
    n = select(std::max(m1, m2) + 1, &rset, &wset, nullptr, tvp);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) {
    // A time-out with nothing ready is used to give the writers on the flush list another try.
    if (ready == 0) fwbuf_flush(nullptr, 0);
    return ready;
  }
  int total = 0;
  for (int i = 0; rsocks && i < rcount; i++) {
    mgmt_sock_t *s = rsocks[i];
    if (!s || s->ms_fd < 0 || s->ms_fd >= FD_SETSIZE) continue;
    if (FD_ISSET(s->ms_fd, &rset)) s->ms_state |= MS_INPUT_READY;
    // The bit may come from buffered input rather than from select(): one socket with a buffered
    // line and one that select() reports make 2.
    if (s->ms_state & MS_INPUT_READY) total++;
  }
  for (int i = 0; wsocks && i < wcount; i++) {
    mgmt_sock_t *s = wsocks[i];
    if (!s || s->ms_fd < 0 || s->ms_fd >= FD_SETSIZE) continue;
    if (FD_ISSET(s->ms_fd, &wset)) {
      s->ms_state |= MS_OUTPUT_READY;
      total++;
    }
  }
  return total;
}

int mgmt_sock_evListenOn(evContext ctx, int lfd, mgmt_sock_hello_fn hello, mgmt_sock_cb_fn goodbye,
                         mgmt_sock_input_fn input, mgmt_sock_ready_fn input_ready, void *context) {
  if (!input || lfd < 0) {
    errno = EINVAL;
    return -1;
  }
  Listener *l;
  try {
    g_listeners.push_back(
        std::make_unique<Listener>(Listener{hello, goodbye, input, input_ready, context}));
    // The event library keeps this raw pointer. It stays valid when the vector grows, because the
    // Listener is a separate heap object.
    l = g_listeners.back().get();
  } catch (...) {
    close(lfd);
    errno = ENOMEM;
    return -1;
  }
  if (evListen(ctx, lfd, 16, accept_cb, l, nullptr) < 0) {
    int e = errno;
    // The new entry is still the last one, so this removes and frees exactly that Listener.
    g_listeners.pop_back();
    errno = e;
    return -1;
  }
  return 0;
}

int mgmt_sock_evListen(evContext ctx, const char *service, mgmt_sock_hello_fn hello,
                       mgmt_sock_cb_fn goodbye, mgmt_sock_input_fn input,
                       mgmt_sock_ready_fn input_ready, void *context) {
  if (!input) {
    errno = EINVAL;
    return -1;
  }
  int lfd = mgmt_sock_listen(service);
  if (lfd < 0) return -1;
  return mgmt_sock_evListenOn(ctx, lfd, hello, goodbye, input, input_ready, context);
}

// Sends what the socket takes now and leaves the write watch on only while output remains. After a
// failed flush the watch goes off, as waiting would not help.
void mgmt_sock_ev_flush(evContext ctx, mgmt_sock_t *msp) {
  if (!msp || !msp->ms_fwbp) return;
  fwbuf_t *w = msp->ms_fwbp;
  ssize_t r = w->fwb_queued > 0 ? fwbuf_flush(w, 0) : 0;
  mgmt_sock_wflush *wf = msp->ms_ev ? msp->ms_ev->wflush : nullptr;
  if (!wf) return;
  wf->ctx = ctx;
  watch_write(wf, r >= 0 && w->fwb_queued > 0);
}

void mgmt_sock_set_output_bound(uint32_t bytes, uint32_t seconds) {
  // Zero selects the built-in value, 1 MiB or 30 seconds. A deadline already running keeps its
  // time.
  g_out_max = bytes ? bytes : MGMT_SOCK_OUTPUT_MAX;
  g_out_seconds = seconds ? seconds : MGMT_SOCK_OUTPUT_SECONDS;
}

uint32_t mgmt_sock_output_max(void) {
  return g_out_max;
}

uint32_t mgmt_sock_output_seconds(void) {
  return g_out_seconds;
}

// Takes msp off the event loop without closing it. The wflush block is left to the writer, which
// may still have output to send.
void mgmt_sock_evClose(mgmt_sock_t *msp, mgmt_sock_ev_t *ev) {
  if (!ev) return;
  stop_deadline(ev);
  if (ev->wflush) ev->wflush->msp = nullptr;
  if (ev->rselected) evDeselectFD(ev->ctx, ev->rid);
  free(ev);
  if (msp && msp->ms_ev == ev) msp->ms_ev = nullptr;
}

// Calls the input function with a null line, so the function reads from msp itself. Result 1
// repeats while input is pending, then releases msp from the event loop and leaves it open; -1, 0
// and 2 close it; other results repeat only while input is pending.
void msev_passthru(evContext, mgmt_sock_t *msp) {
  if (!msp || !msp->ms_ev) return;
  mgmt_sock_ev_t *ev = msp->ms_ev;
  for (;;) {
    int r = ev->input(msp, nullptr, ev->context);
    if (r == 1) {
      if (!fbuf_has_pending(msp->ms_fbp)) {
        mgmt_sock_evClose(msp, ev);
        msp->ms_evclose = nullptr;
        return;
      }
      continue;
    }
    if (r == -1 || r == 0 || r == 2) {
      mgmt_sock_close(msp, 0);
      return;
    }
    if (!fbuf_has_pending(msp->ms_fbp)) return;
  }
}

// Returns the address of an emptied slot. The caller stores a malloc'd pointer there and must not
// free it, because the ring does.
void **mgmt_get_rolling_buffer(void) {
  void **slot = &g_slots[g_slot];
  free(*slot); // a slot handed out again drops what it held
  *slot = nullptr;
  g_slot = (g_slot + 1) % kSlots;
  return slot;
}

void mgmt_cleanup_rolling_buffers(void) {
  // The test keeps the count from going below zero; a call at zero still empties the ring.
  if (mgmt_non_listener_socks > 0) mgmt_non_listener_socks--;
  if (mgmt_non_listener_socks == 0) {
    for (auto &s : g_slots) {
      free(s);
      s = nullptr;
    }
    g_slot = 0;
  }
}

int soc_is_seqpacket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
    int e = errno;
    // A descriptor that is not a socket is an ordinary case here and is not logged; errno still
    // tells it from a real "no".
    if (e != ENOTSOCK)
      logging_event(LOG_ERR, "ROROVO_SOCKET_FAILURE", tags(6), "ROROVO_SOCKET_FAILURE: %s: %s",
                    "getsockopt", plat_strerror(e));
    errno = e;
    return 0;
  }
  return type == SOCK_SEQPACKET;
}

int soc_istnp(int fd) {
  unsigned char area[16];
  socklen_t len = sizeof area;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(area), &len) < 0) {
    int e = errno;
    if (e != ENOTSOCK)
      logging_event(LOG_DEBUG, "ROROVO_GETPEERNAME_FAILED", tags(2),
                    "ROROVO_GETPEERNAME_FAILED: %s/getpeername: %s", "soc_istnp", plat_strerror(e));
    errno = e;
    return 0;
  }
  sa_family_t fam;
  // Only the family is needed, so it does not matter that getpeername() cuts a longer address to
  // 16 bytes.
  memcpy(&fam, area, sizeof fam);
  return plat_af_from_linux(fam) == QUARN_AF_TNP;
}

int soc_islocal(int fd) {
  union {
    sockaddr sa;
    unsigned char area[256];
  } u;
  socklen_t len = sizeof u;
  if (getpeername(fd, &u.sa, &len) < 0) {
    int e = errno;
    if (e == ENOTSOCK) return 1; // a pipe or terminal: nothing outside this host
    logging_event(LOG_DEBUG, "ROROVO_GETPEERNAME_LOCAL_FAILED", tags(3),
                  "ROROVO_GETPEERNAME_LOCAL_FAILED: %s: getpeername failed: %s", "soc_islocal",
                  plat_strerror(e));
    errno = e;
    return 0; // a peer that cannot be identified is not local
  }
  // A shorter result would leave the family field unwritten.
  if (len < sizeof(sa_family_t)) return 0;
  return u.sa.sa_family == AF_UNIX;
}

const char *soc_satoascii(const void *addr) {
  if (!addr) {
    errno = EINVAL;
    return nullptr;
  }
  const auto *sa = static_cast<const quarn_sockaddr_t *>(addr);
  switch (sa->sa_family) {
  case QUARN_AF_INET: {
    const auto *sin = static_cast<const quarn_sockaddr_in_t *>(addr);
    in_addr a;
    a.s_addr = sin->sin_addr;
    return inet_ntop(AF_INET, &a, g_text, sizeof g_text);
  }
  case QUARN_AF_LINK:
    return plat_link_ntoa(static_cast<const quarn_sockaddr_dl_t *>(addr), g_text, sizeof g_text);
  case QUARN_AF_UNIX: {
    const auto *sun = static_cast<const quarn_sockaddr_un_t *>(addr);
    // The path may fill its array without a terminator, hence strnlen(). An unnamed socket gives
    // null, and g_text must stay larger than QUARN_SUN_PATH_SIZE for the added zero.
    size_t n = strnlen(sun->sun_path, QUARN_SUN_PATH_SIZE);
    if (n == 0) return nullptr;
    memcpy(g_text, sun->sun_path, n);
    g_text[n] = '\0';
    return g_text;
  }
  default:
    errno = EIDRM;
    return nullptr;
  }
}

// Looks an IPv4 address up by name through the given routing table. Other families and failed
// lookups fall back to the address text.
const char *soc_satoname_rt(const void *addr, int rtbl) {
  if (!addr) {
    errno = EINVAL;
    return nullptr;
  }
  const auto *sa = static_cast<const quarn_sockaddr_t *>(addr);
  if (sa->sa_family != QUARN_AF_INET) return soc_satoascii(addr);
  const auto *sin = static_cast<const quarn_sockaddr_in_t *>(addr);
  in_addr a;
  a.s_addr = sin->sin_addr;
  struct hostent *h = gethostbyaddr_rt(&a, sizeof a, AF_INET, rtbl);
  if (!h || !h->h_name) {
    logging_event(LOG_DEBUG, "ROROVO_GETHOSTBYADDR_FAILED", tags(1),
                  "ROROVO_GETHOSTBYADDR_FAILED: %s/gethostbyaddr_rt: %s", "soc_satoname_rt",
                  hstrerror(h_errno));
    return soc_satoascii(addr);
  }
  // Copied because a later lookup may reuse the hostent's storage.
  snprintf(g_name, sizeof g_name, "%s", h->h_name);
  return g_name;
}

const char *soc_satoname(const void *addr) {
  return soc_satoname_rt(addr, 0);
}

static const char *with_port(const void *addr, const char *text, char sep) {
  const auto *sa = static_cast<const quarn_sockaddr_t *>(addr);
  if (!text || sa->sa_family != QUARN_AF_INET) return text;
  const auto *sin = static_cast<const quarn_sockaddr_in_t *>(addr);
  char copy[240];
  snprintf(copy, sizeof copy, "%s", text);
  snprintf(g_fmt, sizeof g_fmt, "%s%c%d", copy, sep, ntohs(sin->sin_port));
  return g_fmt;
}

const char *soc_satoasciif(const void *addr) {
  if (!addr) {
    errno = EINVAL;
    return nullptr;
  }
  return with_port(addr, soc_satoascii(addr), ':');
}

const char *soc_satonamef(const void *addr) {
  if (!addr) {
    errno = EINVAL;
    return nullptr;
  }
  return with_port(addr, soc_satoname(addr), '+');
}

const char *soc_remotename(int fd) {
  int idx = 0;
  // The peer's name has to be looked up in the routing table of this socket, so a failure here
  // already ends in null.
  if (plat_get_rtbl_index(fd, &idx) < 0) {
    logging_event(LOG_DEBUG, "ROROVO_GETSOCKOPT_RT_TBL_INDEX", tags(4),
                  "ROROVO_GETSOCKOPT_RT_TBL_INDEX: getsockopt(IP_RTBL_INDEX) failed: %s",
                  plat_strerror(errno));
    return nullptr;
  }
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
    if (errno != ENOTSOCK)
      logging_event(LOG_DEBUG, "ROROVO_GETPEERNAME_FAILED", tags(2),
                    "ROROVO_GETPEERNAME_FAILED: %s/getpeername: %s", "soc_remotename",
                    plat_strerror(errno));
    return nullptr;
  }
  quarn_sockaddr_any_t a;
  if (plat_sockaddr_from_linux(reinterpret_cast<sockaddr *>(&ss), len, &a) < 0) return nullptr;
  return soc_satoname_rt(&a, idx);
}

} // extern "C"
