// Event client: one datagram per event to evlogd, seven attempts, a retry
// queue for what a full daemon did not take, syslog as the last resort.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "event_internal.h"
#include "quarn/event.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"
#include "quarn/seams.h"

namespace quarn_event {
// The errno at the start of the latest event_send_vsyslog call; the attribute list and the text
// render %m from it, as errno itself may have changed by then.
std::atomic<int> saved_errno{0};
std::atomic<int> options{0};
// Recursive because entry points call each other under the lock: event_send_vsyslog can reach
// event_open and event_msgq_insert_evt, which lock again. The static inside the function is built
// on first use.
std::recursive_mutex &mutex() {
  static std::recursive_mutex m;
  return m;
}
} // namespace quarn_event

namespace {
// The g_ state below is read and written with quarn_event::mutex() held. g_sock is -1 when no
// socket is open, and g_connected is true only while g_sock is connected.
int g_sock = -1;
bool g_connected = false;
bool g_opened = false;
// Kept apart from g_ident so that an empty ident still counts as given.
bool g_has_ident = false;
std::string g_ident;
int g_facility = LOG_USER;
int g_mask = 0xff;
// Set when a send meets ENOBUFS or ENOMEM; while it is set, event_process_msg_queue sends nothing.
bool g_buf_full = false;
// in_use stays 0 until event_msgq_init_queue runs, so a program that never sets up the queue gets
// retries and syslog instead.
event_msgq g_queue = {};

// A broken invariant: logged at priority 0, which ends the process.
#define EVENT_INSIST(file, expr)                                                                   \
  ((expr) ? (void)0 : logging(LOG_EMERG, "%s:%d: insist '%s' failed", file, __LINE__, #expr))

int vsnprintf_default(char *buf, size_t size, const char *fmt, va_list ap) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return vsnprintf(buf, size, fmt, ap);
#pragma GCC diagnostic pop
}

int vfprintf_default(FILE *f, const char *fmt, va_list ap) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return vfprintf(f, fmt, ap);
#pragma GCC diagnostic pop
}

void event_disconnect() {
  if (g_sock >= 0) close(g_sock);
  g_sock = -1;
  g_connected = false;
}

// Leaves either a connected socket or g_sock at -1. It reports no error: a send on -1 fails with
// EBADF, which sends event_send_message through its reconnect path.
void event_connect() {
  if (g_sock < 0) {
    int aside[3];
    int n = 0;
    int fd;
    // Never one of the standard descriptors: a stray write would reach it.
    while ((fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0 && fd <= 2 && n < 3)
      aside[n++] = fd;
    // The low descriptors are held until a higher one is found, since socket() would return the
    // same lowest free number again if they were closed sooner.
    for (int i = 0; i < n; i++)
      close(aside[i]);
    if (fd < 0) return;
    g_sock = fd;
  }
  if (g_connected) return;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  const char *path = plat_path(EVENT_SOCKET_PATH);
  // Strictly less, to leave room for the NUL; a longer path is handled like a failed connect.
  if (strlen(path) < sizeof sa.sun_path) {
    memcpy(sa.sun_path, path, strlen(path) + 1);
    if (connect(g_sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
      g_connected = true;
      return;
    }
  }
  close(g_sock);
  g_sock = -1;
}

// One sendmsg of the whole datagram. Test builds can make it fail through
// QUARN_EVENT_SEND_ERRNO=NAME[:COUNT] (every send without COUNT): Linux
// answers a full datagram queue with EAGAIN, never ENOBUFS.
ssize_t send_dgram(const void *msg, size_t len) {
#ifdef QUARN_TEST_HOOKS
  // The last value seen is remembered so that the count runs down over several calls instead of
  // starting afresh each time. Unsetting the variable clears it, so setting the same value again
  // rearms the count.
  static std::string seen;
  static int err;
  static long left;
  const char *env = QUARN_SEAM(QUARN_EVENT_SEND_ERRNO);
  if (env) {
    if (seen != env) {
      seen = env;
      std::string name = seen.substr(0, seen.find(':'));
      left = seen.find(':') == std::string::npos
                 ? -1
                 : strtol(seen.c_str() + name.size() + 1, nullptr, 10);
      err = plat_errno_by_name(name.c_str());
      if (err < 0) err = 0;
    }
    if (err && left != 0) {
      if (left > 0) left--;
      errno = err;
      return -1;
    }
  } else {
    seen.clear();
  }
#endif
  struct iovec iov = {const_cast<void *>(msg), len};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // MSG_DONTWAIT because the caller holds the lock and a slow daemon would stall every thread that
  // logs; MSG_NOSIGNAL so that a lost peer gives EPIPE and not a SIGPIPE.
  return sendmsg(g_sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Rounds up to a multiple of four: 6 becomes 8, and 8 stays 8.
size_t pad4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// The space one item takes: type and length (4 bytes), text, NUL, padding. "sshd" takes 4 + 4 + 1
// = 9, padded to 12.
size_t tlv_size(size_t text_len) {
  return pad4(4 + text_len + 1);
}

// Host byte order; memcpy because p need not be aligned.
void put_u16(uint8_t *p, uint16_t v) {
  memcpy(p, &v, 2);
}
void put_u32(uint8_t *p, uint32_t v) {
  memcpy(p, &v, 4);
}

// Borrows its text. After fit_budget, len may be shorter than the string, so use len and not
// strlen.
struct Tlv {
  uint16_t type;
  const char *text;
  size_t len;
};

uint16_t get_u16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The header counts the TLV bytes in 16 bits: at most this many.
constexpr size_t kTlvBudget = 0xfffc;

// Cuts the texts so that every TLV length and their sum fit 16 bits: each
// text is kept whole up to a common cap, the largest cap whose TLVs fit the
// budget, so a short item is never cut to make room for a long one (five
// items always leave each at least 13,099 characters). The tag names the
// event and is never cut: false when it would have to be.
bool fit_budget(Tlv *tlvs, int count) {
  // Monotonic in cap, which the binary search below relies on.
  auto fits = [&](size_t cap) {
    size_t sum = 0;
    for (int i = 0; i < count; i++)
      sum += tlv_size(tlvs[i].len < cap ? tlvs[i].len : cap);
    return sum <= kTlvBudget;
  };
  size_t lo = 0, hi = EVENT_TLV_TEXT_MAX; // fits(lo) holds: empty TLVs take 8 bytes each
  if (fits(hi)) lo = hi;
  // Keeps fits(lo) true and fits(hi) false. Take a tag of 20,000, "sshd", "y" and an extra text of
  // 60,000: the first three use 20,008 + 12 + 8 bytes, leaving 45,504, so lo ends at 45,499 and
  // only the extra text is cut. With a tag of 40,000 the cap is 32,751 and the event is refused.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  for (int i = 0; i < count; i++) {
    if (tlvs[i].len <= lo) continue;
    if (tlvs[i].type == EVENT_TLV_TAG) return false;
    tlvs[i].len = lo;
  }
  return true;
}

// Builds the datagram; NULL when memory runs out.
uint8_t *build_message(int pri, int opts, const struct timeval &tv, const Tlv *tlvs, int count,
                       size_t *out_len) {
  size_t sum = 0;
  for (int i = 0; i < count; i++)
    sum += tlv_size(tlvs[i].len);
  size_t len = EVENT_MSG_HDR_LEN + sum;
  // Zeroed memory supplies each text's NUL, the padding and the header fields not written below
  // (offsets 12 and 38).
  uint8_t *m = static_cast<uint8_t *>(calloc(1, len));
  if (!m) return nullptr;
  put_u32(m + 0, (uint32_t)len);
  put_u32(m + 4, EVENT_MSG_VERSION);
  put_u32(m + 8, EVENT_MSG_TYPE);
  put_u32(m + 16, (uint32_t)tv.tv_sec);
  put_u32(m + 20, (uint32_t)tv.tv_usec);
  put_u32(m + 24, (uint32_t)pri);
  put_u32(m + 28, (uint32_t)getpid());
  put_u32(m + 32, (uint32_t)opts);
  // Fits 16 bits only because fit_budget has run on these items first.
  put_u16(m + 36, (uint16_t)sum);
  size_t tlv_len = 0;
  for (int i = 0; i < count; i++) {
    uint8_t *t = m + EVENT_MSG_HDR_LEN + tlv_len;
    put_u16(t, tlvs[i].type);
    // Counts the NUL but not the padding: "y" gives 6 though it takes 8 bytes, so a reader must
    // round up to find the next item.
    put_u16(t + 2, (uint16_t)(4 + tlvs[i].len + 1));
    memcpy(t + 4, tlvs[i].text, tlvs[i].len);
    tlv_len += tlv_size(tlvs[i].len);
  }
  // What the header says against what goes out.
  size_t total_tlv_len = get_u16(m + 36);
  // Catches a total that was truncated to 16 bits, which would make the daemon misread the items.
  EVENT_INSIST("send_event", tlv_len == total_tlv_len);
  *out_len = len;
  return m;
}

void event_send_message(int pri, const char *tag, const char *ident, const char *text,
                        const char *extra, const char *const *attrs, const char *fmt, va_list ap,
                        const struct timeval &tv) {
  // A local copy: a FLAG_ name adds its bits for this event alone, as FLAG_384 adds 0x180.
  int opts = quarn_event::options;
  char *av = event_create_avlist(attrs, fmt, ap, &opts);
  Tlv tlvs[5];
  int n = 0;
  tlvs[n++] = {EVENT_TLV_TAG, tag, strlen(tag)};
  tlvs[n++] = {EVENT_TLV_IDENT, ident, strlen(ident)};
  tlvs[n++] = {EVENT_TLV_TEXT, text, strlen(text)};
  if (av) tlvs[n++] = {EVENT_TLV_AVLIST, av, strlen(av)};
  if (extra) tlvs[n++] = {EVENT_TLV_EXTRA, extra, strlen(extra)};
  if (!fit_budget(tlvs, n)) {
    // No datagram can carry the whole tag: the text goes to syslog instead.
    plat_syslog(LOG_ERR, "event tag of %zu bytes does not fit an event message: event refused",
                tlvs[0].len);
    plat_syslog(pri, "%s", text);
    free(av);
    return;
  }
  size_t len = 0;
  uint8_t *msg = build_message(pri, opts, tv, tlvs, n, &len);
  if (!msg) {
    free(av);
    return;
  }
  // The datagram is already built, so the LOG_NDELAY added here shows up in the options of later
  // events, not this one.
  if (!g_opened)
    event_open(g_has_ident ? g_ident.c_str() : nullptr, quarn_event::options | LOG_NDELAY, 0);
  event_connect();
  bool sent = false;
  for (int attempt = 0; attempt < EVENT_SEND_ATTEMPTS && !sent; attempt++) {
    if (send_dgram(msg, len) >= 0) {
      sent = true;
      break;
    }
    int e = errno;
    // Retried at once without a pause; each try uses up one of the attempts.
    if (e == EAGAIN || e == EINTR) continue;
    if (e == ENOBUFS || e == ENOMEM) {
      g_buf_full = true;
      // Tested before the insert, so a limit of 20 lets the queue reach 21 entries. Past that, the
      // event uses up its attempts and goes to syslog.
      if (g_queue.in_use && g_queue.count <= g_queue.max) {
        // The queue now owns msg, so only the list is freed. Returning here also leaves g_buf_full
        // set, which holds back the drain.
        event_msgq_insert_evt(msg, len);
        plat_syslog(LOG_DEBUG, "Event queued at libevent..Total msgs %d(%d)", g_queue.count, e);
        free(av);
        return;
      }
      continue;
    }
    // Other errors, such as ECONNREFUSED after the daemon restarts, need a new socket before the
    // next attempt.
    event_disconnect();
    event_connect();
  }
  if (!sent) {
    plat_syslog(LOG_DEBUG, "Could not send message to evlogd");
    plat_syslog(pri, "%s", text);
  }
  g_buf_full = false;
  free(msg);
  free(av);
}

// Takes over the pointer without copying the datagram.
event_msgq_entry *new_entry(void *msg, size_t len) {
  auto *e = static_cast<event_msgq_entry *>(calloc(1, sizeof(event_msgq_entry)));
  EVENT_INSIST("event_msg_queue", e != nullptr);
  if (e) {
    e->evq_data = msg;
    e->evq_len = len;
  }
  return e;
}

} // namespace

// Points into g_ident, so the next event_open or event_close can invalidate it.
const char *quarn_event::ident() { // the caller holds the lock
  return g_has_ident ? g_ident.c_str() : nullptr;
}

extern "C" {

libevent_snprintf_t libevent_snprintf_func = snprintf;
libevent_vsnprintf_t libevent_vsnprintf_func = vsnprintf_default;
libevent_vfprintf_t libevent_vfprintf_func = vfprintf_default;

void libevent_set_snprintf_func(libevent_snprintf_t fn) {
  libevent_snprintf_func = fn;
}
void libevent_set_vsnprintf_func(libevent_vsnprintf_t fn) {
  libevent_vsnprintf_func = fn;
}
void libevent_set_vfprintf_func(libevent_vfprintf_t fn) {
  libevent_vfprintf_func = fn;
}

// A null ident keeps the earlier one in g_ident. openlog stores the pointer it is given, while
// g_ident takes a copy.
void event_open(const char *ident, int options, int facility) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  openlog(ident, options, facility);
  if (ident) {
    g_ident = ident;
    g_has_ident = true;
  }
  quarn_event::options = options;
  // Only a pure facility value is taken: 38 has bits below the field (38 & 7 is 6), so the
  // previous facility stays.
  if (facility != 0 && (facility & ~0x3f8) == 0) g_facility = facility;
  if (options & LOG_NDELAY) event_connect();
  g_opened = true;
}

// Options, facility and mask survive a close, and the next event connects again by itself.
void event_close(void) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  closelog();
  event_disconnect();
  g_ident.clear();
  g_has_ident = false;
}

// Returns the previous mask; 0 only queries it.
int event_setmask(int mask) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  setlogmask(mask);
  int old = g_mask;
  if (mask != 0) g_mask = mask;
  return old;
}

int event_send_vsyslog(int pri, const char *tag, const char *extra, const char *const *attrs,
                       const char *fmt, va_list ap) {
  // Read before anything else can change errno; restored at the end so that logging does not
  // disturb the caller's error handling.
  int saved = errno;
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  quarn_event::saved_errno = saved;
  if (pri & ~0x3ff) pri &= 0x3ff;
  if (!(g_mask & (1 << (pri & 7)))) return 0;
  // A priority without a facility gets the default: 5 with LOG_USER (8) becomes 13.
  if (!(pri & 0x3f8)) pri |= g_facility;
  const char *ident = g_has_ident ? g_ident.c_str() : program_invocation_short_name;
  if (!tag) tag = "";
  if (!fmt) fmt = "";
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    tv.tv_sec = time(nullptr);
    tv.tv_usec = 0;
  }
  const int opts = quarn_event::options;
  char copy[2048] = "";
  size_t ident_at = 0;
  if (opts & (LOG_CONS | LOG_PERROR)) {
    int n = snprintf(copy, sizeof copy, "<%d>sec=%ld usec=%lu ", pri, (long)tv.tv_sec,
                     (unsigned long)tv.tv_usec);
    // Where the ident starts in copy: standard error and the console skip the "<pri>sec= usec="
    // prefix.
    ident_at = n > 0 && (size_t)n < sizeof copy ? (size_t)n : 0;
    size_t pos = strlen(copy);
    if (opts & LOG_PID)
      snprintf(copy + pos, sizeof copy - pos, "%s[%d]: ", ident, (int)getpid());
    else
      snprintf(copy + pos, sizeof copy - pos, "%s: ", ident);
  }
  char text[EVENT_TEXT_LEN];
  va_list cp;
  // Rendering consumes a va_list, and the attribute list walks the same arguments again, so each
  // gets its own copy.
  va_copy(cp, ap);
  quarn_event::render_text(text, sizeof text, fmt, cp);
  va_end(cp);
  if (opts & (LOG_CONS | LOG_PERROR)) {
    size_t pos = strlen(copy);
    snprintf(copy + pos, sizeof copy - pos, "%s", text);
  }
  if (opts & LOG_PERROR) {
    // One writev for text and newline, so that lines from other writers are less likely to land
    // between them.
    struct iovec iov[2] = {{copy + ident_at, strlen(copy + ident_at)},
                           {const_cast<char *>("\n"), 1}};
    ssize_t w = writev(STDERR_FILENO, iov, 2);
    (void)w;
  }
  va_copy(cp, ap);
  event_send_message(pri, tag, ident, text, extra, attrs, fmt, cp, tv);
  va_end(cp);
  if (opts & LOG_CONS) {
    // O_NONBLOCK keeps a stuck console from blocking under the lock; O_NOCTTY keeps it from
    // becoming the controlling terminal.
    int fd = open(plat_path("/dev/console"), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      char when[64];
      time_t now = tv.tv_sec;
      struct tm tm;
      // A length of 0 when localtime_r fails, so the unset buffer is never read.
      size_t wn = localtime_r(&now, &tm) ? strftime(when, sizeof when, "%b %e %T ", &tm) : 0;
      struct iovec iov[3] = {
          {when, wn}, {copy + ident_at, strlen(copy + ident_at)}, {const_cast<char *>("\r\n"), 2}};
      ssize_t w = writev(fd, iov, 3);
      (void)w;
      close(fd);
    }
  }
  errno = saved;
  return 0;
}

int _event_send_vsyslog(int pri, const char *tag, const char *extra, const char *const *attrs,
                        const char *fmt, va_list ap) {
  return event_send_vsyslog(pri, tag, extra, attrs, fmt, ap);
}

int event_send_syslog(int pri, const char *tag, const char *const *attrs, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = event_send_vsyslog(pri, tag, nullptr, attrs, fmt, ap);
  va_end(ap);
  return r;
}

// Calling it again discards and frees whatever is still queued.
void event_msgq_init_queue(void) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  while (event_msgq_entry *e = event_msgq_remove_evt(&g_queue)) {
    free(e->evq_data);
    free(e);
  }
  g_queue = {};
  g_queue.max = EVENT_MSGQ_LIMIT;
  g_queue.in_use = 1;
}

// On success the queue owns msg; on -1 the caller still does. The limit is not checked here but in
// event_send_message.
int event_msgq_insert_evt(void *msg, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  EVENT_INSIST("event_msg_queue", msg != nullptr);
  event_msgq_entry *e = new_entry(msg, len);
  if (!e) return -1;
  if (g_queue.tail)
    g_queue.tail->evq_next = e;
  else
    g_queue.head = e;
  g_queue.tail = e;
  g_queue.count++;
  return 0;
}

// Puts a message that failed to send back in front, so that events keep their order. It makes a
// new entry; the caller frees the old one.
int event_msgq_requeue_head(void *msg, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  EVENT_INSIST("event_msg_queue", msg != nullptr);
  event_msgq_entry *e = new_entry(msg, len);
  if (!e) return -1;
  e->evq_next = g_queue.head;
  g_queue.head = e;
  if (!g_queue.tail) g_queue.tail = e;
  g_queue.count++;
  return 0;
}

// A null q means the client's own queue. The caller then owns both the entry and its data and
// frees each separately.
event_msgq_entry *event_msgq_remove_evt(event_msgq *q) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  if (!q) q = &g_queue;
  event_msgq_entry *e = q->head;
  if (!e) return nullptr;
  EVENT_INSIST("event_msg_queue", e->evq_data != nullptr);
  q->head = e->evq_next;
  // Otherwise the next insert would link onto an entry that may already be freed.
  if (!q->head) q->tail = nullptr;
  e->evq_next = nullptr;
  q->count--;
  return e;
}

// Frees the entry alone; its datagram may live on in a requeued entry.
void event_msgq_free_qentry(event_msgq_entry *e) {
  EVENT_INSIST("event_msg_queue", e != nullptr);
  free(e);
}

void event_msgq_free_event(void *msg) {
  EVENT_INSIST("event_msg_queue", msg != nullptr);
  free(msg);
}

int event_is_msgq_empty(const event_msgq *q) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  if (!q) q = &g_queue;
  return q->head == nullptr;
}

int event_is_syslog_queue_used(void) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  return g_queue.in_use;
}
int event_get_num_msgs(void) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  return g_queue.count;
}
int event_get_max_msgs(void) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  return g_queue.max;
}
void event_set_evlogd_buff_full(int flag) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  g_buf_full = flag != 0;
}

// Unlike event_send_message, it neither reconnects nor falls back to syslog; msg stays with the
// caller, who frees or requeues it.
int event_msgq_process_event(void *msg, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  for (int attempt = 0; attempt < EVENT_SEND_ATTEMPTS; attempt++) {
    if (send_dgram(msg, len) >= 0) {
      g_buf_full = false;
      return 0;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == ENOBUFS || errno == ENOMEM) g_buf_full = true;
    break;
  }
  plat_syslog(LOG_DEBUG, "Sending messages to evlogd failed");
  return -1;
}

void event_process_msg_queue(void) {
  std::lock_guard<std::recursive_mutex> lock(quarn_event::mutex());
  if (!g_queue.in_use) return;
  // Stops at the first failure, leaving the rest in order for a later call. After a full daemon,
  // the flag must be cleared first, by event_set_evlogd_buff_full(0) or by a later event that is
  // not queued.
  while (!event_is_msgq_empty(&g_queue) && !g_buf_full) {
    event_msgq_entry *e = event_msgq_remove_evt(&g_queue);
    if (event_msgq_process_event(e->evq_data, e->evq_len) == 0) {
      event_msgq_free_event(e->evq_data);
      event_msgq_free_qentry(e);
    } else {
      event_msgq_requeue_head(e->evq_data, e->evq_len);
      event_msgq_free_qentry(e);
      break;
    }
  }
}

} // extern "C"
