// Routing-socket connection: handle, handshake, error reporting, memory and
// the asynchronous context.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quarn/plat_syslog.h>
#include <quarn/rts_sys.h>
#include <quarn/rtslib.h>
#include <quarn/rtslib_if.h>

#include "wire.h"

#include "quarn/plat_const.h"

namespace {
// Library version of message types 1..108 ('0': none).
constexpr char kTypeVersions[] = "bhhejkfe0m"
                                 "cccdcdccee"
                                 "eeecdcqcdb"
                                 "bbcbcbcbbc"
                                 "cceccdcccc"
                                 "eefcbidedd"
                                 "dddddddcdd"
                                 "bieeeeecbc"
                                 "bbcbbibbbc"
                                 "00bbbbcbcb"
                                 "bcc00000";
// The table is indexed by type number, so a dropped or extra letter would shift the version of
// every type after it.
static_assert(sizeof kTypeVersions - 1 == 108);

// Builds the version vector at compile time. Byte 0 is the number of types, byte 1 the interface
// version, and type t sits at byte t + 1, so type 1 is at b[2] and type 108 at b[109].
struct Vector {
  uint8_t b[RTSLIB_VERSION_VECTOR_LEN];
  constexpr Vector() : b() {
    b[0] = RTSLIB_NUM_TYPES;
    b[1] = RTSLIB_INTERFACE_VERSION;
    // A '0' in the table is stored as the number zero, while the other versions keep their
    // character code: type 1 becomes 'b', which is 98.
    for (int t = 1; t <= 108; t++)
      b[t + 1] = kTypeVersions[t - 1] == '0' ? 0 : kTypeVersions[t - 1];
  }
};
constexpr Vector kVector;

// Both arrays are indexed by the report level, so they must keep the same order and have an entry
// for each level up to RTSLIB_FATAL.
constexpr const char *kLevelWord[] = {"DEBUG ", "INFO ", "WARNING ", "ERROR ", "FATAL ERROR "};
constexpr int kLevelPri[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT};
constexpr const char kUnnamed[] = "unknown";
} // namespace

extern "C" {

// An array cannot be initialised from another array, so the macros spell out its elements: eleven
// groups of ten give the 110 bytes, 2 in front and 108 types.
const uint8_t rtslib_version_vector[RTSLIB_VERSION_VECTOR_LEN] = {
#define V(i) kVector.b[i]
#define V10(i)                                                                                     \
  V(i), V(i + 1), V(i + 2), V(i + 3), V(i + 4), V(i + 5), V(i + 6), V(i + 7), V(i + 8), V(i + 9)
    V10(0),  V10(10), V10(20), V10(30), V10(40), V10(50),
    V10(60), V10(70), V10(80), V10(90), V10(100)
#undef V10
#undef V
};

uint32_t rtslib_async_io_debug;

// The default error callback. A fatal report ends the process here, but a callback set by the user
// may return, so code that reports a fatal error must still clean up and return an error itself.
void rtslib_lib_error(rtslib_cookie *, void *, uint32_t level, const char *text) {
  if (level <= RTSLIB_FATAL) {
    plat_syslog(kLevelPri[level], "%s\n", text);
    if (level == RTSLIB_FATAL) exit(1);
    return;
  }
  fprintf(stderr, "%s\n", text);
}

namespace {
std::atomic<rtslib_err_cb_t> g_default_err_cb{nullptr};
std::atomic<void *> g_default_err_arg{nullptr};
} // namespace

void rtslib_set_default_err_cb(rtslib_err_cb_t cb, void *arg) {
  // The argument is stored first. rtslib_cookie_create loads the callback and then the argument,
  // so a thread that sees the new callback does not pick up an argument older than it.
  g_default_err_arg = arg;
  g_default_err_cb = cb;
}

void rtslib_err(rtslib_cookie *h, uint32_t level, const char *fmt, ...) {
  int saved = errno;
  // A handle without a callback is silent; only a missing handle falls back to the default output.
  if (h && !h->err_cb) return;
  char text[256];
  int n = snprintf(text, sizeof text, "rtslib: %s", level <= RTSLIB_FATAL ? kLevelWord[level] : "");
  // The prefix is at most 20 characters, for a fatal error, which leaves 236 bytes for the message
  // and its terminator. Longer text is cut off.
  if (n >= 0 && n <= 254) {
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text + n, sizeof text - n, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
  }
  // errno is put back twice: here so that the callback sees the caller's error, and after it so
  // that the callback cannot change what the caller sees.
  errno = saved;
  if (h)
    h->err_cb(h, h->err_cb_arg, level, text);
  else
    rtslib_lib_error(nullptr, nullptr, level, text);
  errno = saved;
}

void *rtslib_size_alloc(rtslib_cookie *h, uint32_t size) {
  if (!h) return nullptr;
  // A size of 0 still allocates one byte, so null means failure and not an empty request. The
  // memory is zeroed.
  return calloc(1, size ? size : 1);
}

void *rtslib_msg_malloc(rtslib_cookie *h) {
  // The size does not depend on the message, so a buffer from here has room for a message up to
  // RTSLIB_MSG_MAX.
  return rtslib_size_alloc(h, RTSLIB_MSG_MAX);
}

void rtslib_msg_free(rtslib_cookie *h, void *p) {
  // Without a handle nothing is freed, matching rtslib_size_alloc, which hands out nothing without
  // one.
  if (h && p) free(p);
}

rtslib_cookie *rtslib_cookie_create(void) {
  auto *h = static_cast<rtslib_cookie *>(calloc(1, sizeof(rtslib_cookie)));
  if (!h) {
    rtslib_err(nullptr, RTSLIB_ERROR, "Failed to allocate memory for rtslib_cookie\n");
    return nullptr;
  }
  // -1 marks a handle that is not connected. The 0 left by calloc is a valid descriptor, which
  // rtslib_connect would take for an open socket and the teardown would close.
  h->fd = -1;
  h->seq = 1;
  // The defaults are read once, at creation; changing them later does not affect handles that
  // exist already.
  if (rtslib_err_cb_t cb = g_default_err_cb.load()) {
    h->err_cb = cb;
    h->err_cb_arg = g_default_err_arg.load();
  } else {
    h->err_cb = rtslib_lib_error;
  }
  h->read_buffer = static_cast<uint8_t *>(calloc(1, RTSLIB_READ_BUF_LEN));
  if (!h->read_buffer) {
    rtslib_err(h, RTSLIB_ERROR, "Failed to allocate memory for rtslib cookie read_buffer\n");
    free(h);
    return nullptr;
  }
  return h;
}

int rtslib_destroy_async_context(rtslib_cookie *h) {
  if (!h) return EINVAL;
  rtslib_async_ctx *c = h->async_ctx;
  if (!c) return 0;
  // The owner can veto the teardown: a result other than 0 is returned to the caller, and the
  // context stays attached with its slots untouched.
  if (c->pre_destroy) {
    uint32_t r = c->pre_destroy(h);
    if (r) return (int)r;
  }
  for (int i = 1; i < RTSLIB_TYPE_SLOTS; i++) {
    rtslib_async_slot *s = c->slots[i];
    if (!s) continue;
    // The subtype table's entries belong to whoever filled the slots.
    if (s->handler == rtslib_async_subtype_handler) free(s->arg);
    free(s);
    c->slots[i] = nullptr;
  }
  free(c);
  h->async_ctx = nullptr;
  return 0;
}

void rtslib_cookie_destroy(rtslib_cookie *h) {
  if (!h) return;
  // Closing and freeing may change errno, and callers such as rtslib_set_defaults destroy the
  // handle right after a failure whose errno their own caller may want.
  int saved = errno;
  if (h->fd != -1) {
    rts_sys_close(h->fd);
    h->fd = -1;
  }
  rtslib_unnum_ifa_cleanup(h);
  free(h->version_info);
  free(h->read_buffer);
  // A context whose owner refuses the teardown stays with its owner.
  if (h->async_ctx) rtslib_destroy_async_context(h);
  free(h->wbuf_data);
  free(h->rbuf_data);
  free(h);
  errno = saved;
}

void rtslib_close(rtslib_cookie *h) {
  rtslib_cookie_destroy(h);
}

int rtslib_check_versions(rtslib_cookie *h) {
  // The check runs once for each handle; a stored version_info means that it has already been
  // done.
  if (!h || h->version_info) return EINVAL;
  uint8_t buf[RTSLIB_VERSION_OPT_LEN] = {};
  uint32_t len = sizeof buf;
  if (rts_sys_getsockopt(h->fd, RTS_SOL_ROUTE, RTS_OPT_VERSION, buf, &len) < 0) {
    rtslib_err(h, RTSLIB_FATAL, "version sockopt failed: %s", plat_strerror(errno));
    return -1;
  }
  // The length comes back from the kernel and is used for the copy below, so it must not go past
  // buf.
  if (len > sizeof buf) len = sizeof buf;
  if (buf[1] != RTSLIB_INTERFACE_VERSION) {
    rtslib_err(h, RTSLIB_FATAL,
               "interface version mismatch: kernel=%d library=%d,a reboot or software upgrade "
               "may be required\n",
               buf[1], RTSLIB_INTERFACE_VERSION);
    // Set after the report, so that a caller whose callback returned finds this errno and not an
    // older one.
    errno = ECONNREFUSED;
    return -1;
  }
  if (buf[0] > RTSLIB_NUM_TYPES)
    rtslib_err(h, RTSLIB_WARNING,
               "kernel has new unknown messages: expected %d got %d,a reboot or software upgrade "
               "may be required\n",
               RTSLIB_NUM_TYPES, buf[0]);
  else if (buf[0] < RTSLIB_NUM_TYPES)
    rtslib_err(h, RTSLIB_ERROR,
               "kernel does not support all messages: expected %d got %d,a reboot or software "
               "upgrade may be required\n",
               RTSLIB_NUM_TYPES, buf[0]);
  // Differences in single types are only reported and do not fail the connection. buf starts
  // zeroed, so a type the kernel did not fill in counts as version 0: type 1 would then read
  // "expected 98 got 0".
  for (int t = 1; t <= 108; t++) {
    if (buf[t + 1] == rtslib_version_vector[t + 1]) continue;
    rtslib_err(h, RTSLIB_WARNING,
               "version mismatch for msg %s (%d): expected %d got %d,a reboot or software "
               "upgrade may be required\n",
               rtm_types[t] ? rtm_types[t] : kUnnamed, t, rtslib_version_vector[t + 1], buf[t + 1]);
  }
  h->version_info = static_cast<uint8_t *>(rtslib_size_alloc(h, len));
  if (!h->version_info) {
    rtslib_err(h, RTSLIB_WARNING, "Malloc failure for version_info");
    return -1;
  }
  memcpy(h->version_info, buf, len);
  h->version_len = len;
  return 0;
}

// Returns EINVAL for misuse and -1 for a failure on the way. A failure after the socket was opened
// does not close it; that is left to rtslib_cookie_destroy.
int rtslib_connect(rtslib_cookie *h) {
  if (!h || h->fd != -1) return EINVAL;
  int fd = rts_sys_socket();
  if (fd < 0) {
    rtslib_err(h, RTSLIB_ERROR, "%s(): Failed to open a new routing socket with errno %u\n",
               "rtslib_connect", errno);
    return -1;
  }
  // Stored before the flags are set, so that destroying the handle closes the socket if a later
  // step fails.
  h->fd = fd;
  if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
    rtslib_err(h, RTSLIB_ERROR,
               "%s(): Failed to set nonblocking behaviour on the socket with errno %u\n",
               "rtslib_connect", errno);
    return -1;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    rtslib_err(h, RTSLIB_ERROR,
               "%s(): Failed to set close-on-exec flag on the socket with errno %u\n",
               "rtslib_connect", errno);
    return -1;
  }
  return rtslib_check_versions(h);
}

int rtslib_set_sender_id(rtslib_cookie *h, uint8_t sender) {
  if (!h) return EINVAL;
  if (rts_sys_setsockopt(h->fd, RTS_SOL_ROUTE, RTS_OPT_SENDER_ID, &sender, 1) < 0) {
    // Copied at once, because plat_strerror and the report run before the value is returned.
    int e = errno;
    rtslib_err(h, RTSLIB_WARNING, "setsockopt(ROUTE_SENDER_ID) failed, %s", plat_strerror(e));
    return e;
  }
  return 0;
}

int rtslib_set_buffers(rtslib_cookie *h, int32_t snd, int32_t rcv) {
  if (!h) return EINVAL;
  if (snd <= 0) {
    rtslib_err(h, RTSLIB_ERROR, "Attempted to set an invalid send buffer size %d\n", snd);
    return EINVAL;
  }
  if (rcv <= 0) {
    rtslib_err(h, RTSLIB_ERROR, "Attempted  to set an invalid receive buffer size %d\n", rcv);
    return EINVAL;
  }
  // With this flag on the asynchronous context, neither buffer may be smaller than the default.
  if (h->async_ctx && (h->async_ctx->flags & RTSLIB_ASYNC_BIG_BUFFERS) &&
      (snd < RTSLIB_DEFAULT_BUF || rcv < RTSLIB_DEFAULT_BUF)) {
    rtslib_err(h, RTSLIB_ERROR,
               "Attempted to set an invalid buffer size(send size: %d, recv size: %d)\n", snd, rcv);
    return EINVAL;
  }
  // The two options are set one after the other: if the second fails, the new send size stays in
  // force.
  if (rts_sys_setsockopt(h->fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) < 0) return errno;
  if (rts_sys_setsockopt(h->fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) < 0) return errno;
  if ((h->sync_mode & RTS_SYNC_BULK_ENABLE) || (h->async_ctx && h->rbuf_data)) {
    // If this fails, the old block and the pointers into it are still valid, so the handle goes on
    // with its old buffer.
    auto *n = static_cast<uint8_t *>(realloc(h->rbuf_data, (size_t)rcv));
    if (!n) {
      rtslib_err(h, RTSLIB_ERROR, "%s: Failed to re-allocate rbuf %s", "rtslib_set_buffers",
                 plat_strerror(errno));
      return ENOMEM;
    }
    // Keep the unread part addressable in the moved buffer.
    if (h->rbuf_data && h->rbuf_cur && h->rbuf_last && h->rbuf_last < h->rbuf_data + rcv &&
        h->rbuf_cur <= h->rbuf_last + 1) {
      // The positions are carried over as offsets. rbuf_last is the last byte filled, so it must
      // lie inside the new size: with rcv at 100, offset 99 is kept and offset 100 is not.
      h->rbuf_cur = n + (h->rbuf_cur - h->rbuf_data);
      h->rbuf_last = n + (h->rbuf_last - h->rbuf_data);
    } else {
      // The filled part does not fit the new size or there is none, so the read position is reset
      // and what was unread is dropped.
      h->rbuf_cur = h->rbuf_last = nullptr;
    }
    // Replaced only now, because the offsets above are measured from the old start.
    h->rbuf_data = n;
  }
  h->rbuf_sz = (uint32_t)rcv;
  return 0;
}

// Takes the handle over: on failure it is destroyed and null is returned, so the caller must go on
// with the result and not with the pointer it passed in.
rtslib_cookie *rtslib_set_defaults(rtslib_cookie *h, uint8_t sender) {
  if (!h) return nullptr;
  if (rtslib_connect(h) != 0) {
    rtslib_cookie_destroy(h);
    return nullptr;
  }
  rtslib_set_sender_id(h, sender); // a failure is reported and does not stop the connection
  if (rtslib_set_buffers(h, RTSLIB_DEFAULT_BUF, RTSLIB_DEFAULT_BUF) != 0) {
    rtslib_cookie_destroy(h);
    return nullptr;
  }
  return h;
}

rtslib_cookie *rtslib_open(uint8_t sender) {
  rtslib_cookie *h = rtslib_cookie_create();
  if (!h) return nullptr;
  return rtslib_set_defaults(h, sender);
}

void rtslib_set_used_by_stats(rtslib_cookie *h, uint8_t flag) {
  if (h) h->used_by_stats = flag;
}

int rtslib_seq_get_next(rtslib_cookie *h, uint32_t *seq) {
  // The counter is raised before it is handed out. A new handle starts at 1, so the first number
  // given is 2.
  if (!h || !seq) return EINVAL;
  *seq = ++h->seq;
  return 0;
}

// Owns the message from here on: each path either frees it or passes it to the handler of its
// subtype, which then has to free it.
void rtslib_async_subtype_handler(rtslib_cookie *h, void *arg, void *msg) {
  if (!msg) return;
  auto *st = static_cast<rtslib_async_subtypes *>(arg);
  auto *m = static_cast<uint8_t *>(msg);
  uint32_t msglen = rtslib::get32(m + RTSH_OFF_MSGLEN);
  // The subtype byte at the offset must lie inside the message, so an offset of 24 needs at least
  // 25 bytes. The sum is done in 64 bits because the largest 32-bit offset plus 1 would wrap to 0
  // and pass.
  if (!st || (uint64_t)msglen < (uint64_t)st->offset + 1) {
    rtslib_err(h, RTSLIB_ERROR,
               "received async message with length < needed for subtype msg_type = %d subtype "
               "offset=%d msglen=%d\n",
               m[RTSH_OFF_TYPE], st ? (int)st->offset : 0, (int)msglen);
    rtslib_msg_free(h, msg);
    return;
  }
  uint8_t sub = m[st->offset];
  // The subtype is an index into entries, so valid values run from 0 to count - 1.
  if (sub >= st->count) {
    rtslib_err(h, RTSLIB_ERROR,
               "received async message with invalid subtype msg_type = %d subtype offset=%d "
               "msglen=%d subtype = %d\n",
               m[RTSH_OFF_TYPE], (int)st->offset, (int)msglen, sub);
    rtslib_msg_free(h, msg);
    return;
  }
  rtslib_async_slot *e = &st->entries[sub];
  // A subtype nobody registered for is normal, so its message is dropped without a report.
  if (!e->handler) {
    rtslib_msg_free(h, msg);
    return;
  }
  e->handler(h, e->arg, msg);
}

void rtslib_async_set_io_debug(uint32_t v) {
  rtslib_async_io_debug = v;
}

} // extern "C"
