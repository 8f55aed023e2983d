/*
 * Queues output for a descriptor in a list of heap chunks and sends it in order when flushed.
 * fwbuf_write joins the call's flags with the writer's, sends directly when FWBUF_SYNC is set,
 * nothing is queued and no line ending must be added, and otherwise copies the data into chunks.
 * flush_one drains the queue; a writer left with data goes on a global list, which fwbuf_flush
 * works through when given no writer. fwbuf_close flushes and frees, or leaves a writer with
 * unsent data to a later pass. The list and chunk size have no lock, so callers must serialise
 * their calls.
 */
#include "quarn/fwbuf.h"
#include "quarn/fwbuf_format.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quarn/logging.h"

namespace {

uint32_t g_chunk = 1024;
// Holds pointers without owning them. FWBUF_ON_LIST in a writer mirrors its membership, so the two
// must change together, and a writer must come off before it is freed.
std::vector<fwbuf_t *> g_flush_list;
constexpr size_t kNbioMax = 1024;

// Settles conflicting flags, and the order counts: discarding turns on FWBUF_SYNC so that the
// whole queue goes, but FWBUF_NBIO comes last and takes it off again.
uint32_t norm(uint32_t f) {
  if (f & FWBUF_RAW) f &= ~(FWBUF_LF | FWBUF_CRLF);
  if (f & FWBUF_DISCARD) f |= FWBUF_SYNC;
  if (f & FWBUF_NBIO) f &= ~FWBUF_SYNC;
  return f;
}

// Whether a piece needs its ending changed, and how many bytes that adds.
bool needs_ending(const char *d, size_t len, uint32_t f, int *extra) {
  *extra = 0;
  // For CRLF, "abc" needs 2 more bytes and "abc\n" 1, since its LF becomes CR LF. A reversed
  // "\n\r" is only swapped, so it needs a change but adds 0.
  if (f & FWBUF_CRLF) {
    if (len >= 2 && d[len - 2] == '\r' && d[len - 1] == '\n') return false;
    if (len >= 2 && d[len - 2] == '\n' && d[len - 1] == '\r') return true;
    *extra = (len >= 1 && (d[len - 1] == '\r' || d[len - 1] == '\n')) ? 1 : 2;
    return true;
  }
  if (f & FWBUF_LF) {
    if (len && d[len - 1] == '\n') return false;
    *extra = 1;
    return true;
  }
  return false;
}

// Called only from flush_one, so a writer that has merely queued data is not listed until a flush
// leaves something behind. If the vector cannot grow, the flag stays clear and a later flush can
// try again.
void list_add(fwbuf_t *w) {
  if (w->fwb_flags & FWBUF_ON_LIST) return;
  try {
    g_flush_list.push_back(w);
    w->fwb_flags |= FWBUF_ON_LIST;
  } catch (...) {
  }
}

void list_remove(fwbuf_t *w) {
  if (!(w->fwb_flags & FWBUF_ON_LIST)) return;
  auto it = std::find(g_flush_list.begin(), g_flush_list.end(), w);
  if (it != g_flush_list.end()) g_flush_list.erase(it);
  w->fwb_flags &= ~FWBUF_ON_LIST;
}

// Compares pointer values without reading the writer, so it can be asked about one already freed,
// where a look at FWBUF_ON_LIST would touch dead memory.
bool on_list(fwbuf_t *w) {
  return std::find(g_flush_list.begin(), g_flush_list.end(), w) != g_flush_list.end();
}

// The queue must not be empty. When the last chunk goes, fq_lastp has to point back at fq_first,
// or the next new_chunk would write through freed memory. Keeping fwb_queued right is left to the
// caller.
void free_first_chunk(fwb_queue *q) {
  fwb_chunk_t *c = q->fq_first;
  q->fq_first = c->fc_next;
  if (q->fq_first)
    q->fq_first->fc_prevp = &q->fq_first;
  else
    q->fq_lastp = &q->fq_first;
  free(c->fc_buf);
  free(c);
}

fwb_chunk_t *last_chunk(fwb_queue *q) {
  if (!q->fq_first) return nullptr;
  // fq_lastp points at the last chunk's next field, which is its first member.
  return reinterpret_cast<fwb_chunk_t *>(q->fq_lastp);
}

fwb_chunk_t *new_chunk(fwb_queue *q, size_t need) {
  // Rounds up to whole units: with units of 1,024, a need of 1,025 gives 2,048.
  size_t size = (need + g_chunk - 1) / g_chunk * g_chunk;
  if (size == 0) size = g_chunk;
  auto *c = static_cast<fwb_chunk_t *>(calloc(1, sizeof(fwb_chunk_t)));
  if (!c) return nullptr;
  c->fc_buf = static_cast<char *>(malloc(size));
  if (!c->fc_buf) {
    free(c);
    return nullptr;
  }
  c->fc_size = (uint32_t)size;
  c->fc_rptr = c->fc_wptr = c->fc_buf;
  // Linked in only after both allocations have succeeded, so a failure leaves the queue as it was.
  c->fc_prevp = q->fq_lastp;
  *q->fq_lastp = c;
  q->fq_lastp = &c->fc_next;
  return c;
}

// Adjusts the ending of a part that was just stored at start in chunk c.
void end_part(fwbuf_t *w, fwb_chunk_t *c, char *start, uint32_t f) {
  size_t plen = (size_t)(c->fc_wptr - start);
  size_t before = plen;
  fwbuf_add_crlf(start, (size_t)(c->fc_buf + c->fc_size - start), &plen, f);
  c->fc_wptr = start + plen;
  w->fwb_queued += (int32_t)(plen - before);
}

// Queues as much of the piece as memory allows; returns the caller bytes stored.
size_t queue_piece(fwbuf_t *w, const char *d, size_t len, uint32_t f, bool *oom) {
  // Uses the free end of the last chunk first and puts all that remains into a single new chunk.
  // The ending is applied only to the part that completes the piece, not where the piece is split.
  fwb_queue *q = w->fwb_queue;
  int extra;
  bool needs = needs_ending(d, len, f, &extra);
  size_t stored = 0;
  if (fwb_chunk_t *last = last_chunk(q)) {
    size_t freeb = (size_t)(last->fc_buf + last->fc_size - last->fc_wptr);
    if (freeb >= (size_t)extra + 1) {
      size_t k = std::min(len, freeb - (size_t)extra);
      char *start = last->fc_wptr;
      memcpy(start, d, k);
      last->fc_wptr += k;
      w->fwb_queued += (int32_t)k;
      stored = k;
      if (k == len && needs) end_part(w, last, start, f);
    }
  }
  if (stored < len) {
    size_t rest = len - stored;
    fwb_chunk_t *c = new_chunk(q, rest + 2); // room for the ending of this part alone
    if (!c) {
      *oom = true;
      return stored;
    }
    memcpy(c->fc_buf, d + stored, rest);
    c->fc_wptr = c->fc_buf + rest;
    w->fwb_queued += (int32_t)rest;
    if (needs) end_part(w, c, c->fc_buf, f);
    stored = len;
  }
  return stored;
}

constexpr uint32_t kNotSocket = 0x20000000u; // private: plain write(2), no send(2)

// Writes without raising SIGPIPE on sockets: a peer that went away is an error
// for this writer, not the end of the process.
ssize_t put(fwbuf_t *w, const char *p, size_t n) {
  if (!(w->fwb_flags & kNotSocket)) {
    ssize_t r = send(w->fwb_fd, p, n, MSG_NOSIGNAL);
    if (r >= 0 || errno != ENOTSOCK) return r;
    w->fwb_flags |= kNotSocket;
  }
  return write(w->fwb_fd, p, n);
}

bool temporary(int e) {
  return e == EINTR || e == ENETUNREACH || e == EHOSTUNREACH;
}

// Returns the bytes taken from the queue, or -1 when the writer has failed or is closed. A full
// socket is no failure: the data stays queued, errno tells why, and the result may be 0.
ssize_t flush_one(fwbuf_t *w, uint32_t flags) {
  uint32_t f = norm(flags | w->fwb_flags);
  if (w->fwb_flags & (FWBUF_FAILED | FWBUF_CLOSED | 1u)) {
    errno = (w->fwb_flags & FWBUF_CLOSED) ? EBADF : EIO;
    return -1;
  }
  INSIST(w->fwb_queue != NULL);
  fwb_queue *q = w->fwb_queue;
  ssize_t written = 0;
  // The third temporary error before a chunk is finished ends the call with the data still queued;
  // a finished chunk refills the budget.
  int budget = 3, lasterr = 0;
  bool failed = false;
  while (fwb_chunk_t *c = q->fq_first) {
    size_t avail = (size_t)(c->fc_wptr - c->fc_rptr);
    // fwbuf_discard can leave a chunk empty. It has to go here, because a write of 0 bytes would
    // return 0 and be taken for a failure below.
    if (avail == 0) {
      free_first_chunk(q);
      continue;
    }
    ssize_t n;
    if (f & FWBUF_DISCARD) {
      n = (ssize_t)avail;
    } else {
      n = put(w, c->fc_rptr, (f & FWBUF_NBIO) ? std::min(avail, kNbioMax) : avail);
      if (n > 0 && w->fwb_trace) w->fwb_trace(w, c->fc_rptr, (size_t)n);
    }
    if (n > 0) {
      c->fc_rptr += n;
      w->fwb_queued -= (int32_t)n;
      written += n;
      if (c->fc_rptr == c->fc_wptr) {
        free_first_chunk(q);
        budget = 3;
        if (!(f & FWBUF_SYNC)) break;
      }
      continue;
    }
    lasterr = n < 0 ? errno : EIO;
    if (n < 0 && temporary(errno)) {
      if (--budget > 0) continue;
      break;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
    w->fwb_flags |= FWBUF_FAILED;
    failed = true;
    break;
  }
  if (w->fwb_queued == 0 && !failed) {
    // During a pass flush_all decides who leaves the list, so the writer stays on it here.
    if (!(f & FWBUF_IN_PASS)) list_remove(w);
    if ((f & FWBUF_CLOSE) && !(w->fwb_flags & FWBUF_CLOSED)) {
      close(w->fwb_fd);
      w->fwb_fd = -1;
      w->fwb_flags |= FWBUF_CLOSED;
    }
  } else if (w->fwb_queued > 0 && !failed) {
    list_add(w);
  }
  if (lasterr) errno = lasterr;
  return failed ? -1 : written;
}

// The order matters: the callback runs with the descriptor closed but the writer still readable,
// and the trace gets its final null call, on which trace_hook frees its context, before the
// writer's memory goes.
void destroy(fwbuf_t *w) {
  if (!(w->fwb_flags & FWBUF_CLOSED) && w->fwb_fd >= 0) close(w->fwb_fd);
  w->fwb_fd = -1;
  w->fwb_flags |= FWBUF_CLOSED;
  if (w->fwb_close_cb) w->fwb_close_cb(w, w->fwb_close_arg);
  list_remove(w);
  if (w->fwb_queue) {
    while (w->fwb_queue->fq_first)
      free_first_chunk(w->fwb_queue);
    free(w->fwb_queue);
  }
  if (w->fwb_trace) w->fwb_trace(w, nullptr, 0);
  free(w);
}

ssize_t flush_all(uint32_t flags) {
  // Flushes and close callbacks may change the list, so the loop walks a copy and looks up each
  // writer again before using it.
  std::vector<fwbuf_t *> snapshot = g_flush_list;
  for (fwbuf_t *w : snapshot) {
    if (!on_list(w)) continue; // destroyed or taken off by an earlier flush
    ssize_t r = flush_one(w, flags | FWBUF_IN_PASS);
    bool stay = w->fwb_queued > 0 && r >= 0 && !(w->fwb_flags & FWBUF_CLOSED) &&
                !((flags & FWBUF_FORCE) && (w->fwb_flags & FWBUF_CLOSE));
    if (!stay) {
      list_remove(w);
      if (w->fwb_flags & FWBUF_CLOSE) destroy(w);
    }
  }
  return (ssize_t)g_flush_list.size();
}

struct TraceCtx {
  FILE *fp;
  char *tag;
};

void trace_hook(fwbuf_t *w, const char *data, size_t len) {
  auto *c = static_cast<TraceCtx *>(w->fwb_trace_ctx);
  if (!c) return;
  if (!data) {
    free(c->tag);
    delete c;
    w->fwb_trace_ctx = nullptr;
    return;
  }
  size_t start = 0;
  while (start < len) {
    const char *lf = static_cast<const char *>(memchr(data + start, '\n', len - start));
    size_t end = lf ? (size_t)(lf - data) : len;
    fprintf(c->fp, "%s: %.*s\n", c->tag, (int)(end - start), data + start);
    start = end + 1;
  }
  fflush(c->fp);
}

} // namespace

namespace quarn {

ssize_t fwbuf_vformat(uint32_t eol_flags, const char *fmt, va_list ap,
                      const std::function<ssize_t(const char *buf, size_t len)> &write) {
  char small[1024];
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(small, sizeof small, fmt, cp);
  va_end(cp);
  if (n < 0) return -1;
  char *buf = small;
  size_t cap = sizeof small;
  // Leaves 3 bytes for CR, LF and the terminating NUL: 1,021 characters still fit on the stack,
  // 1,022 go to the heap.
  if ((size_t)n + 3 > sizeof small) {
    cap = (size_t)n + 3;
    buf = static_cast<char *>(malloc(cap));
    if (!buf) {
      errno = ENOMEM;
      return -1;
    }
    va_copy(cp, ap);
    vsnprintf(buf, cap, fmt, cp);
    va_end(cp);
  }
  size_t len = (size_t)n;
  fwbuf_add_crlf(buf, cap, &len, eol_flags);
  ssize_t r = write(buf, len);
  if (buf != small) free(buf);
  return r;
}

} // namespace quarn

extern "C" {

fwbuf_t *fwbuf_fdopen(int fd, uint32_t flags) {
  auto *w = static_cast<fwbuf_t *>(calloc(1, sizeof(fwbuf_t)));
  if (!w) return nullptr;
  w->fwb_queue = static_cast<fwb_queue *>(calloc(1, sizeof(fwb_queue)));
  if (!w->fwb_queue) {
    free(w);
    return nullptr;
  }
  w->fwb_queue->fq_lastp = &w->fwb_queue->fq_first;
  w->fwb_fd = fd;
  w->fwb_flags = flags & ~(FWBUF_ON_LIST | FWBUF_CLOSED | FWBUF_FAILED | FWBUF_IN_PASS);
  return w;
}

uint32_t fwbuf_set_bufsiz(uint32_t size) {
  uint32_t old = g_chunk;
  // Rounds up to a power of two, so 1,500 gives 2,048; chunks already queued keep their size.
  if (size == 0) size = 1024;
  uint32_t p = 1;
  while (p < size && p < (1u << 30))
    p <<= 1;
  g_chunk = p;
  return old;
}

// A result other than 0 means too little room, with buffer and length untouched. With CRLF,
// "abc\n" of length 4 becomes "abc\r\n" of length 5.
int fwbuf_add_crlf(char *buf, size_t size, size_t *lenp, uint32_t flags) {
  if (!buf || !lenp) return 0;
  uint32_t f = norm(flags);
  size_t len = *lenp;
  if (f & FWBUF_CRLF) {
    if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') return 0;
    if (len >= 2 && buf[len - 2] == '\n' && buf[len - 1] == '\r') {
      buf[len - 2] = '\r';
      buf[len - 1] = '\n';
      return 0;
    }
    if (len >= 1 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) {
      if (size < len + 1) return 1;
      buf[len - 1] = '\r';
      buf[len++] = '\n';
    } else {
      if (size < len + 2) return 2;
      buf[len++] = '\r';
      buf[len++] = '\n';
    }
  } else if (f & FWBUF_LF) {
    if (len && buf[len - 1] == '\n') return 0;
    if (size < len + 2) return 2;
    buf[len++] = '\n';
  }
  *lenp = len;
  return 0;
}

ssize_t fwbuf_write(fwbuf_t *w, const void *data, size_t len, uint32_t flags) {
  if (!w) {
    errno = EBADF;
    return -1;
  }
  // An empty write adds no line ending, which is why fwbuf_puts sends "\n" itself for an empty
  // string.
  if (len == 0) return 0;
  const char *d = static_cast<const char *>(data);
  uint32_t f = norm(flags | w->fwb_flags);
  int extra;
  bool needs = needs_ending(d, len, f, &extra);
  size_t off = 0;
  if (f & FWBUF_SYNC) {
    // Older data must leave first, or the direct write below would overtake it.
    if (w->fwb_queued > 0 && flush_one(w, f) < 0) {
      int e = errno;
      bool oom = false;
      for (int i = 0; i < 100 && off < len && !oom; i++)
        off += queue_piece(w, d + off, len - off, f, &oom);
      errno = e;
      return -1;
    }
    if (w->fwb_queued == 0 && !needs && !(w->fwb_flags & (FWBUF_FAILED | FWBUF_CLOSED))) {
      while (off < len) {
        size_t chunk = len - off;
        if (f & FWBUF_NBIO) chunk = std::min(chunk, kNbioMax);
        ssize_t n = put(w, d + off, chunk);
        if (n > 0) {
          if (w->fwb_trace) w->fwb_trace(w, d + off, (size_t)n);
          off += (size_t)n;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || temporary(errno))) break;
        return -1;
      }
      if (off == len) return (ssize_t)len;
    }
  }
  for (int i = 0; i < 100 && off < len; i++) {
    bool oom = false;
    off += queue_piece(w, d + off, len - off, f, &oom);
    if (!oom) break;
    if (f & FWBUF_NBIO) break;
    if (flush_one(w, f) < 0) return -1;
  }
  if ((f & FWBUF_SYNC) && flush_one(w, f) < 0) return -1;
  return (ssize_t)off;
}

ssize_t fwbuf_writev(fwbuf_t *w, const struct fwbuf_iov *iov, int count, uint32_t flags) {
  if (!w) {
    errno = EBADF;
    return -1;
  }
  ssize_t total = 0;
  for (int i = 0; i < count; i++) {
    // In norm FWBUF_NBIO cancels FWBUF_SYNC, so the earlier pieces are only queued, and FWBUF_RAW
    // keeps line endings out of them; an ending comes once, after the last piece.
    uint32_t f = i + 1 < count ? (flags | FWBUF_RAW | FWBUF_NBIO) : flags;
    ssize_t r = fwbuf_write(w, iov[i].base, iov[i].len, f);
    if (r < 0) return -1;
    total += r;
  }
  uint32_t all = flags | w->fwb_flags;
  // Matters when the last piece is empty, since fwbuf_write then returns before it flushes.
  if ((all & FWBUF_SYNC) && !(all & FWBUF_NBIO) && flush_one(w, flags) < 0) return -1;
  return total;
}

ssize_t fwbuf_vprintf(fwbuf_t *w, uint32_t flags, const char *fmt, va_list ap) {
  if (!w) {
    errno = EBADF;
    return -1;
  }
  return quarn::fwbuf_vformat(
      flags, fmt, ap, [&](const char *buf, size_t len) { return fwbuf_write(w, buf, len, flags); });
}

ssize_t fwbuf_printf(fwbuf_t *w, uint32_t flags, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ssize_t r = fwbuf_vprintf(w, flags, fmt, ap);
  va_end(ap);
  return r;
}

ssize_t fwbuf_puts(fwbuf_t *w, const char *s, uint32_t flags) {
  if (!s) return 0;
  if (!*s) return fwbuf_write(w, "\n", 1, flags | FWBUF_LF);
  return fwbuf_write(w, s, strlen(s), flags | FWBUF_LF);
}

ssize_t fwbuf_flush(fwbuf_t *w, uint32_t flags) {
  if (!w) return flush_all(flags);
  return flush_one(w, flags);
}

// Drops the first occurrence of the marker and all queued data behind it, even across chunks. With
// marker "END" and chunks "abcE" and "NDxy", 1 + 4 = 5 bytes go and "abc" stays. Bytes already
// sent are not searched.
int fwbuf_discard(fwbuf_t *w, const char *marker) {
  if (!w || !w->fwb_queue || !marker || !*marker) return 0;
  size_t mlen = strlen(marker);
  for (fwb_chunk_t *c = w->fwb_queue->fq_first; c; c = c->fc_next) {
    for (char *p = c->fc_rptr; p < c->fc_wptr; p++) {
      // Match from (c, p), running on into the following chunks.
      fwb_chunk_t *mc = c;
      char *mp = p;
      size_t i = 0;
      while (i < mlen && mc) {
        if (mp == mc->fc_wptr) {
          mc = mc->fc_next;
          if (mc) mp = mc->fc_rptr;
          continue;
        }
        if (*mp != marker[i]) break;
        mp++;
        i++;
      }
      if (i < mlen) continue;
      int32_t removed = (int32_t)(c->fc_wptr - p);
      c->fc_wptr = p;
      while (fwb_chunk_t *n = c->fc_next) {
        removed += (int32_t)(n->fc_wptr - n->fc_rptr);
        c->fc_next = n->fc_next;
        free(n->fc_buf);
        free(n);
      }
      w->fwb_queue->fq_lastp = &c->fc_next;
      w->fwb_queued -= removed;
      return 1;
    }
  }
  return 0;
}

ssize_t fwbuf_close(fwbuf_t *w, uint32_t flags) {
  if (!w) {
    errno = EBADF;
    return -1;
  }
  w->fwb_flags |= FWBUF_CLOSE;
  ssize_t r = 0;
  if (!(flags & FWBUF_FORCE)) {
    r = flush_one(w, flags | FWBUF_SYNC);
    if (r < 0) w->fwb_flags |= FWBUF_FORCE;
  }
  // Once all is sent, the flush has failed or force was asked for, w is freed here; otherwise it
  // lives on until a flush_all pass finishes it.
  if ((w->fwb_flags & (FWBUF_CLOSED | FWBUF_FORCE)) || (flags & FWBUF_FORCE)) destroy(w);
  return r;
}

int fwbuf_trace_tagged(fwbuf_t *w, FILE *fp, const char *tag) {
  if (!w || !fp) return 1;
  auto *c = new (std::nothrow) TraceCtx{fp, strdup(tag ? tag : "")};
  if (!c || !c->tag) {
    delete c;
    return 1;
  }
  // The old trace frees its context on the null call, so this must precede the new fwb_trace_ctx.
  // It also follows the allocation, so a failure keeps the old trace running.
  if (w->fwb_trace) w->fwb_trace(w, nullptr, 0);
  w->fwb_trace = trace_hook;
  w->fwb_trace_ctx = c;
  return 0;
}

int fwbuf_flush_list_count(void) {
  return (int)g_flush_list.size();
}

} // extern "C"
