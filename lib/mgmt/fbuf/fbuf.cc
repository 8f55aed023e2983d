/*
 * Buffers input from a descriptor, file or child process and hands it out as lines, raw data or
 * XML tokens. fill appends to one heap buffer in which fb_ptr and fb_left mark the pending part,
 * and consume moves them on. Lines and tokens are cut in place with NUL bytes, so a returned
 * pointer holds only until the next read or close. What one call must tell the next, such as an
 * end of input, a cut tag or a pending line end, is kept in fb_flags. Spawned children are reaped
 * in fbuf_pclose.
 */
#include "quarn/fbuf.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quarn/logging.h"
#include "quarn/plat_const.h"

// Indexed by token type, so the order must match the FBUF_XML_ values; the nullptr closes the
// table for a caller that walks it.
extern "C" const char *const fbuf_xml_type_names[13] = {
    "unknown", "error",     "proc-insn", "open",  "data",   "close", "comment",
    "eof",     "empty-tag", "abort",     "no-op", "]]>]]>", nullptr};

namespace {

constexpr uint32_t kInitialSize = 8191;
constexpr uint32_t kGrowBy = 8192;
// With less free room than this behind the pending data, fill compacts or grows the buffer before
// it reads.
constexpr uint32_t kMinRoom = 1024;
// This bit and the next share fb_flags with the public FBUF_ flags, so neither may overlap one of
// those.
constexpr uint32_t kMarkerNext = 0x10000; // private: the frame marker follows at the read position
constexpr uint32_t kCarryOver = 0x20000;  // private: the carried line went over the bound
// Stays below 2^31, so lengths cast to int32_t for fb_left cannot turn negative.
constexpr uint64_t kMaxSize = 0x7ffffff0u;
uint32_t g_line_max = QUARN_FBUF_LINE_MAX;
constexpr char kMarker[] = "]]>]]>";
// Text of a no-op token: non-null, so that a caller can tell it from the end of input. Like
// g_marker it is static storage and must not be freed.
char g_empty[1] = {0};
char g_marker[] = "]]>]]>";

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void log_poll(const char *why) {
  logging_event(LOG_ERR, "ROROVO_FBUF_POLL", errmsg_quarn_fileio_tags[1],
                "ROROVO_FBUF_POLL: Unable to poll input stream for command '%s' : %s", "fbuf pipe",
                why);
}

// The largest size the buffer of f may reach.
uint64_t cap_of(const fbuf_t *f) {
  // The limit is looked up on each call, so a change by fbuf_set_line_max also reaches open
  // readers that have no fb_limit of their own.
  return std::min<uint64_t>(f->fb_limit ? f->fb_limit : g_line_max, kMaxSize);
}

// Grows by at least inc, and at least doubles, as far as the bound allows,
// so a long line costs linear time rather than a copy every 8 KiB. 1 when
// grown, 0 when out of memory, -1 when the buffer is at the bound.
int grow(fbuf_t *f, uint64_t inc) {
  uint64_t cap = cap_of(f);
  if (f->fb_size >= cap) return -1;
  uint64_t need = std::min((uint64_t)f->fb_size + inc, cap);
  // From 8191 with inc 8192, need is 16383 and doubling gives 16382, so the new size is 16383; the
  // next step doubles that to 32766.
  uint64_t ns = std::min(std::max(need, (uint64_t)f->fb_size * 2), cap);
  // The extra byte holds a terminator even when the buffer is full. Every allocation of fb_buf
  // needs it, because fill and the token cutter write a NUL just behind the data.
  char *nb = static_cast<char *>(malloc(ns + 1));
  if (!nb) return 0;
  // Only pending bytes move over. Consumed ones are lost, so fbuf_ungets cannot step back across a
  // growth, and pointers handed out earlier dangle after the free below.
  memcpy(nb, f->fb_ptr, (size_t)f->fb_left);
  nb[f->fb_left] = '\0';
  nb[ns] = '\0';
  free(f->fb_buf);
  f->fb_buf = f->fb_ptr = nb;
  f->fb_size = (uint32_t)ns;
  return 1;
}

void consume(fbuf_t *f, size_t n) {
  // Newlines must be counted while they are still in the buffer, so callers consume first and
  // write their NUL over the delimiter afterwards.
  if (f->fb_flags & FBUF_COUNT_LINES)
    for (size_t i = 0; i < n; i++)
      if (f->fb_ptr[i] == '\n') f->fb_line++;
  f->fb_ptr += n;
  f->fb_left -= (int32_t)n;
}

void drop_carry(fbuf_t *f) {
  free(f->fb_carry);
  f->fb_carry = nullptr;
  f->fb_carry_len = f->fb_carry_size = 0;
}

// Appends to the carried line, growing it geometrically; false when out of
// memory.
bool carry(fbuf_t *f, const char *data, size_t n) {
  // The 1 is for the terminator, which fb_carry_len does not count.
  size_t need = f->fb_carry_len + n + 1;
  if (need > f->fb_carry_size) {
    size_t ns = std::max(need, f->fb_carry_size * 2);
    char *nc = static_cast<char *>(realloc(f->fb_carry, ns));
    // On failure the old block stays in fb_carry; record_chunk then frees it through drop_carry.
    if (!nc) return false;
    f->fb_carry = nc;
    f->fb_carry_size = ns;
  }
  memcpy(f->fb_carry + f->fb_carry_len, data, n);
  f->fb_carry_len += n;
  f->fb_carry[f->fb_carry_len] = '\0';
  return true;
}

// Passes every line completed by this chunk to the record hook; an
// unterminated end is carried to the next chunk, up to the reader's bound
// (a line over it is not recorded).
void record_chunk(fbuf_t *f, const char *data, size_t n) {
  // The hook gets a pointer and a length without the newline. A line lying whole in the chunk is
  // passed straight from the read buffer and has no NUL behind it, so the hook must go by the
  // length.
  if (!f->fb_record) return;
  size_t start = 0;
  while (const char *lf = static_cast<const char *>(memchr(data + start, '\n', n - start))) {
    size_t len = (size_t)(lf - data) - start;
    if (f->fb_flags & kCarryOver) {
      f->fb_flags &= ~kCarryOver; // the end of a line over the bound
    } else if (f->fb_carry_len) {
      if (f->fb_carry_len + len < cap_of(f) && carry(f, data + start, len))
        f->fb_record(f, f->fb_carry, f->fb_carry_len);
      drop_carry(f); // out of memory or over the bound: that one line is not recorded
    } else if (len < cap_of(f)) {
      f->fb_record(f, data + start, len);
    }
    start += len + 1;
  }
  if (start == n || (f->fb_flags & kCarryOver)) return;
  // With a bound of 10, "abcdef" is carried; "ghijk" would make 11 bytes, so the carry is dropped
  // and kCarryOver set. A following "lm\nno" clears the flag at its newline without a record, and
  // "no" starts a new carry.
  if (f->fb_carry_len + (n - start) >= cap_of(f)) {
    drop_carry(f);
    f->fb_flags |= kCarryOver;
  } else if (!carry(f, data + start, n - start)) {
    drop_carry(f);
  }
}

// A line (or XML token) that does not fit the bound ends the input: what
// was read of it is dropped, so no part of it passes for a line.
int refuse_line(fbuf_t *f) {
  // Emptying the buffer and setting FBUF_EOF together make fbuf_gets_ex return null instead of a
  // cut line, and EMSGSIZE tells this from a normal end.
  uint64_t cap = cap_of(f);
  logging(LOG_ERR, "fbuf: input line longer than %llu bytes refused", (unsigned long long)cap);
  f->fb_ptr = f->fb_buf;
  f->fb_left = 0;
  f->fb_buf[0] = '\0';
  f->fb_flags |= FBUF_EOF;
  errno = EMSGSIZE;
  return 0;
}

void mark_eof(fbuf_t *f, bool xml) {
  // An end met by the XML reader gets its own flag, so that a line reader used afterwards can
  // still turn it into FBUF_EOF and hand out the unterminated rest.
  f->fb_flags |= xml ? FBUF_XML_EOF : FBUF_EOF;
}

// The one routine behind every read: appends new input behind the pending
// data. Returns its length, 0 for none (end, time-out, error), -1 when the
// EWOULDBLOCK retries ran out.
int fill(fbuf_t *f, int retries, bool xml) {
  if (f->fb_flags & FBUF_XML_EOF) {
    if (xml) return 0;
    // A line read after an XML end: with FBUF_EOF set, fbuf_gets_ex returns the remaining bytes as
    // the last line.
    f->fb_flags = (f->fb_flags & ~FBUF_XML_EOF) | FBUF_EOF;
  }
  if (f->fb_flags & FBUF_EOF) return 0;
  // Nothing is pending, so the whole buffer can be reused without a move. This also gives up the
  // consumed bytes that fbuf_ungets could have restored.
  if (f->fb_left == 0) f->fb_ptr = f->fb_buf;
  for (;;) {
    char *end = f->fb_ptr + f->fb_left;
    uint32_t room = (uint32_t)(f->fb_buf + f->fb_size - end);
    if (room < kMinRoom) {
      // Compacting is tried before growing, since consumed bytes in front may free enough room.
      // The loop then computes end and room afresh, as both have changed.
      if (f->fb_ptr != f->fb_buf) {
        memmove(f->fb_buf, f->fb_ptr, (size_t)f->fb_left);
        f->fb_ptr = f->fb_buf;
        f->fb_buf[f->fb_left] = '\0';
        continue;
      }
      int g = grow(f, kGrowBy);
      if (g > 0) continue;
      if (g == 0) return 0;
      // Compaction has already put the data at the start, so no room here means that the pending
      // bytes fill the largest buffer allowed.
      if (room == 0) return refuse_line(f);
      // At the bound: the room left takes the last bytes a line may have.
    }
    pollfd p[2] = {{f->fb_fd, POLLIN, 0}, {f->fb_fd2, POLLIN, 0}};
    nfds_t nfds = f->fb_fd2 >= 0 ? 2 : 1;
    // fb_timeout is in seconds; zero or less waits without limit. Each pass of the loop starts a
    // new full wait, so activity on fb_fd2 prolongs the total.
    int n = poll(p, nfds, f->fb_timeout > 0 ? f->fb_timeout * 1000 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      logging_event(LOG_ERR, "ROROVO_FBUF_SELECT", errmsg_quarn_fileio_tags[2],
                    "ROROVO_FBUF_SELECT: Unable to select input stream for command '%s': %s",
                    "fbuf pipe", plat_strerror(e));
      errno = e;
      return 0;
    }
    if (n == 0) {
      errno = ETIMEDOUT;
      return 0;
    }
    // The second descriptor is served first and on every pass, so that children filling their
    // standard error do not block while the reader waits for their output.
    if (nfds == 2 && p[1].revents) {
      short r2 = p[1].revents;
      bool gone = (r2 & POLLNVAL) != 0;
      if (!gone && (r2 & POLLIN)) {
        if (f->fb_fd2_handler) {
          f->fb_fd2_handler(f->fb_fd2);
        } else {
          char junk[1024];
          if (read(f->fb_fd2, junk, sizeof junk) == 0) gone = true;
        }
      } else if (r2 & (POLLHUP | POLLERR)) {
        gone = true;
      }
      if (gone) { // the children closed their standard error: stop watching it
        // POLLNVAL means the descriptor is not open, so closing it would be wrong. Setting fb_fd2
        // to -1 keeps it out of later polls and stops fbuf_pclose from closing it again.
        if (!(r2 & POLLNVAL)) close(f->fb_fd2);
        f->fb_fd2 = -1;
      }
    }
    short r = p[0].revents;
    // Only the second descriptor had news, so the wait for real input goes on.
    if (!r) continue;
    if (r & POLLNVAL) {
      log_poll("file descriptor not open");
      return 0;
    }
    if ((r & POLLERR) && !(r & POLLIN)) {
      log_poll("exceptional condition occurred on socket or device");
      return 0;
    }
    // POLLIN is handled before POLLHUP: a pipe whose writer has gone can report both, and the
    // bytes still in it must be read before the end is marked.
    if (r & POLLIN) {
      int avail = 0;
      // When more is waiting than fits, the buffer is grown to take it in one read. A failed
      // growth does no harm here, because room is above zero and the rest comes with a later call.
      if (ioctl(f->fb_fd, FIONREAD, &avail) == 0 && avail > 0 && (uint32_t)avail > room &&
          grow(f, (uint32_t)avail - room) > 0) {
        // grow has replaced the buffer, so the old end points into freed memory.
        end = f->fb_ptr + f->fb_left;
        room = (uint32_t)(f->fb_buf + f->fb_size - end);
      }
      ssize_t k = read(f->fb_fd, end, room);
      if (k > 0) {
        // Both hooks run here, on the raw bytes, before a line or token cut can write NULs into
        // them.
        end[k] = '\0';
        record_chunk(f, end, (size_t)k);
        if (f->fb_trace) f->fb_trace(f, end, (size_t)k);
        f->fb_left += (int32_t)k;
        return (int)k;
      }
      if (k == 0) {
        mark_eof(f, xml);
        return 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // retries 0 never gives up, while 1 returns -1 at the first EAGAIN. EINTR does not use up
        // a try.
        if (errno != EINTR && retries > 0 && --retries == 0) return -1;
        if (r & POLLHUP) return 0;
        continue;
      }
      // A hard read error ends the input, but errno tells it from a normal end.
      int e = errno;
      mark_eof(f, xml);
      errno = e;
      return 0;
    }
    if (r & POLLHUP) {
      mark_eof(f, xml);
      if (f->fb_left == 0) f->fb_ptr = f->fb_buf;
      return 0;
    }
  }
}

struct TraceCtx {
  FILE *fp;
  char *tag;
};

void trace_lines(FILE *fp, const char *tag, const char *data, size_t len) {
  size_t start = 0;
  while (start < len) {
    const char *lf = static_cast<const char *>(memchr(data + start, '\n', len - start));
    size_t end = lf ? (size_t)(lf - data) : len;
    // Each chunk is printed on its own, so a line split over two reads appears as two tagged
    // lines. A chunk "a\nb" gives "tag: a" and "tag: b".
    fprintf(fp, "%s: %.*s\n", tag, (int)(end - start), data + start);
    start = end + 1;
  }
  fflush(fp);
}

void fbuf_trace_hook(fbuf_t *f, const char *data, size_t len) {
  auto *c = static_cast<TraceCtx *>(f->fb_trace_ctx);
  if (!c) return;
  // Null data is the call to tear down, made by fbuf_pclose and before another trace is installed.
  // The context and its tag are freed, but fp stays open and belongs to the caller.
  if (!data) {
    free(c->tag);
    delete c;
    f->fb_trace_ctx = nullptr;
    return;
  }
  trace_lines(c->fp, c->tag, data, len);
}

void close_from(int lowfd) {
#ifdef SYS_close_range
  // One system call replaces up to sysconf(_SC_OPEN_MAX) closes; where the kernel refuses it, the
  // loop below does the work.
  if (syscall(SYS_close_range, lowfd, ~0U, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  for (long fd = lowfd; fd < (max > 0 ? max : 1024); fd++)
    close((int)fd);
}

// Child side: standard descriptors, own group, then the command.
[[noreturn]] void exec_child(const char *path, std::vector<char *> &argv, int in, int out, int err,
                             pid_t pgid, bool group) {
  // A pgid of 0 makes the first child leader of a new group named after its own pid; later
  // children join that group.
  if (group) setpgid(0, pgid);
  auto place = [](int fd, int target) {
    if (fd < 0) return;
    if (fd == target)
      fcntl(fd, F_SETFD, 0); // already in place: keep it across exec
    else
      dup2(fd, target);
  };
  place(in, 0);
  place(out, 1);
  place(err, 2);
  // Must come after the placing above, which still needs the original descriptors.
  close_from(3);
  // A fixed environment: nothing of the caller's reaches the command.
  static char path_var[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char *env[] = {path_var, nullptr};
  execve(path, argv.data(), env);
  _exit(127);
}

struct Cmd {
  const char *path;
  std::vector<char *> argv;
};

void set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Runs cmds as a pipeline; the reader gets the last command's output.
fbuf_t *spawn(fbuf_fd2_fn handler, bool want_err, std::vector<Cmd> &cmds, bool pipeline) {
  if (cmds.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  // All commands of a pipeline share this one pipe for standard error. When it is not wanted both
  // ends stay -1, and the children keep the standard error they inherit.
  int errp[2] = {-1, -1};
  if (want_err && pipe2(errp, O_CLOEXEC) < 0) return nullptr;
  int in = -1;
  // The first command of a pipeline reads an empty input; a single command keeps the caller's
  // standard input.
  if (pipeline) {
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      if (errp[0] >= 0) close(errp[0]), close(errp[1]);
      return nullptr;
    }
  }
  pid_t pgid = 0, last = 0;
  int outr = -1;
  bool failed = false;
  for (size_t i = 0; i < cmds.size(); i++) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
      failed = true;
      break;
    }
    pid_t pid = fork();
    if (pid == 0) exec_child(cmds[i].path, cmds[i].argv, in, p[1], errp[1], pgid, pipeline);
    // Saved before the closes below, which may overwrite the reason fork failed.
    int e = errno;
    // The parent must give up its write end, or the reader would never see the end of the output.
    close(p[1]);
    if (in >= 0) close(in);
    in = -1;
    if (pid < 0) {
      close(p[0]);
      errno = e;
      failed = true;
      break;
    }
    if (pipeline) {
      if (pgid == 0) pgid = pid;
      // Set in the parent as well as in the child, because either may run first and the next
      // child, or a killpg, needs the group to exist.
      setpgid(pid, pgid);
    }
    last = pid;
    if (i + 1 < cmds.size())
      in = p[0];
    else
      outr = p[0];
  }
  if (in >= 0) close(in);
  if (errp[1] >= 0) close(errp[1]);
  if (failed) {
    int e = errno;
    if (pgid > 0) {
      killpg(pgid, SIGKILL);
      // A negative pid waits for any child of the group, so this reaps them one by one until
      // ECHILD.
      while (waitpid(-pgid, nullptr, 0) > 0 || errno == EINTR) {
      }
    } else if (last > 0) {
      kill(last, SIGKILL);
      while (waitpid(last, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (errp[0] >= 0) close(errp[0]);
    if (outr >= 0) close(outr);
    errno = e;
    return nullptr;
  }
  fbuf_t *f = fbuf_fdopen(outr, FBUF_CLOSE_FD);
  if (!f) {
    close(outr);
    if (errp[0] >= 0) close(errp[0]);
    if (pipeline && pgid > 0) {
      killpg(pgid, SIGKILL);
      while (waitpid(-pgid, nullptr, 0) > 0 || errno == EINTR) {
      }
    } else {
      kill(last, SIGKILL);
      waitpid(last, nullptr, 0);
    }
    errno = ENOMEM;
    return nullptr;
  }
  // The sign tells fbuf_pclose what to wait for: a positive pid is one child, a negative one is
  // the whole process group.
  f->fb_pid = pipeline ? -pgid : last;
  if (errp[0] >= 0) {
    // A handler that reads until nothing is left then gets EAGAIN instead of blocking the reader.
    set_nonblock(errp[0]);
    f->fb_fd2 = errp[0];
    f->fb_fd2_handler = handler;
  }
  return f;
}

// The list is taken by reference so that fbuf_pipe_popen continues behind this command's null.
// path is not added to argv, so the first argument after it becomes argv[0].
Cmd collect_cmd(const char *path, va_list &ap) {
  Cmd c{path, {}};
  for (char *a; (a = va_arg(ap, char *)) != nullptr;)
    c.argv.push_back(a);
  c.argv.push_back(nullptr);
  return c;
}

} // namespace

extern "C" {

fbuf_t *fbuf_fdopen(int fd, uint32_t flags) {
  // Zeroed fields are the defaults: no time-out, the global line limit, no hooks and no child. On
  // failure fd is left open for the caller to close.
  auto *f = static_cast<fbuf_t *>(calloc(1, sizeof(fbuf_t)));
  if (!f) return nullptr;
  f->fb_buf = static_cast<char *>(malloc(kInitialSize + 1));
  if (!f->fb_buf) {
    free(f);
    return nullptr;
  }
  f->fb_buf[0] = f->fb_buf[kInitialSize] = '\0';
  f->fb_ptr = f->fb_buf;
  f->fb_size = kInitialSize;
  f->fb_fd = fd;
  f->fb_fd2 = -1;
  f->fb_flags = flags;
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) f->fb_flags |= FBUF_WAS_NBIO;
  return f;
}

fbuf_t *fbuf_open(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  fbuf_t *f = fbuf_fdopen(fd, FBUF_CLOSE_FD);
  if (!f) close(fd);
  return f;
}

fbuf_t *fbuf_popen(const char *path, ...) {
  va_list ap;
  va_start(ap, path);
  std::vector<Cmd> cmds{collect_cmd(path, ap)};
  va_end(ap);
  return spawn(nullptr, false, cmds, false);
}

fbuf_t *fbuf_popen2(fbuf_fd2_fn handler, const char *path, ...) {
  if (!handler) {
    errno = EINVAL;
    return nullptr;
  }
  va_list ap;
  va_start(ap, path);
  std::vector<Cmd> cmds{collect_cmd(path, ap)};
  va_end(ap);
  return spawn(handler, true, cmds, false);
}

fbuf_t *fbuf_pipe_popen(fbuf_fd2_fn handler, const char *path, ...) {
  std::vector<Cmd> cmds;
  va_list ap;
  va_start(ap, path);
  // The arguments read as path, argv..., null, repeated for each command, with one more null in
  // place of a path to end the list.
  for (const char *p = path; p; p = va_arg(ap, const char *))
    cmds.push_back(collect_cmd(p, ap));
  va_end(ap);
  return spawn(handler, handler != nullptr, cmds, true);
}

void fbuf_pclose(fbuf_t *f, int *status) {
  if (!f) return;
  if (f->fb_trace) f->fb_trace(f, nullptr, 0);
  // Closed before the wait: a child still writing then gets SIGPIPE or EPIPE instead of blocking
  // for ever on a full pipe.
  if (f->fb_flags & FBUF_CLOSE_FD) close(f->fb_fd);
  if (f->fb_pid) {
    int st = 0, last = 0;
    for (;;) {
      pid_t r = waitpid(f->fb_pid, &st, 0);
      if (r > 0) {
        // For a pipeline the status kept is that of the child reaped last. Without a child,
        // *status is left untouched.
        last = st;
        if (f->fb_pid > 0) break;
        continue;
      }
      if (errno == EINTR) continue;
      break; // ECHILD: none of them left
    }
    if (status) *status = last;
  }
  if (f->fb_fd2 >= 0) close(f->fb_fd2);
  free(f->fb_carry);
  free(f->fb_buf);
  free(f);
}

void fbuf_close(fbuf_t *f) {
  fbuf_pclose(f, nullptr);
}

char *fbuf_gets_ex(fbuf_t *f, int retries) {
  if (!f) {
    errno = EINVAL;
    return nullptr;
  }
  // Lets a caller tell null at a normal end, with errno 0, from a time-out or error.
  errno = 0;
  // An offset rather than a pointer, because fill may move the data. It keeps long lines from
  // being searched again from their start after each read.
  int32_t scanned = 0;
  for (;;) {
    if (f->fb_left > scanned) {
      char *lf =
          static_cast<char *>(memchr(f->fb_ptr + scanned, '\n', (size_t)(f->fb_left - scanned)));
      if (lf) {
        char *line = f->fb_ptr;
        size_t len = (size_t)(lf - line);
        consume(f, len + 1);
        *lf = '\0';
        if (len && line[len - 1] == '\r') line[len - 1] = '\0';
        return line;
      }
      scanned = f->fb_left;
    }
    int r = fill(f, retries, false);
    if (r > 0) continue;
    if (r < 0) return nullptr;
    // The last line may lack a newline. After a time-out FBUF_EOF is not set, so the partial line
    // stays pending for the next call.
    if ((f->fb_flags & FBUF_EOF) && f->fb_left > 0) {
      char *line = f->fb_ptr;
      line[f->fb_left] = '\0';
      consume(f, (size_t)f->fb_left);
      return line;
    }
    return nullptr;
  }
}

char *fbuf_gets(fbuf_t *f) {
  if (!f) {
    errno = EINVAL;
    return nullptr;
  }
  int fl = -1;
  // The descriptor is made blocking for this one call, then its old flags are put back with errno
  // kept, since the result of the read is what the caller wants to see.
  if (f->fb_flags & FBUF_WAS_NBIO) {
    fl = fcntl(f->fb_fd, F_GETFL);
    if (fl >= 0) fcntl(f->fb_fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  char *line = fbuf_gets_ex(f, 0);
  if (fl >= 0) {
    int e = errno;
    fcntl(f->fb_fd, F_SETFL, fl);
    errno = e;
  }
  return line;
}

int fbuf_ungets(fbuf_t *f, int count) {
  // Only consumed bytes still lying in front of fb_ptr can be taken back; a fill that compacts,
  // grows or restarts the buffer discards them.
  if (!f || count < 0 || f->fb_ptr - f->fb_buf < count) return -1;
  f->fb_ptr -= count;
  f->fb_left += count;
  f->fb_flags |= FBUF_UNGOT;
  return count;
}

char *fbuf_get_data_line(fbuf_t *f, int *lenp) {
  if (!f || !lenp) return nullptr;
  *lenp = 0;
  if (!(f->fb_flags & FBUF_CDATA)) return f->fb_ptr;
  for (;;) {
    f->fb_flags &= ~FBUF_UNGOT;
    if (f->fb_left == 0 && fill(f, 0, false) <= 0) return nullptr; // end of input or time-out
    char *s = f->fb_ptr;
    char *lt = static_cast<char *>(memchr(s, '<', (size_t)f->fb_left));
    int cnt = lt ? (int)(lt - s) : f->fb_left;
    // The '<' ends the data but stays pending. From "ab<x" the result is "ab" with length 2; if
    // '<' comes first, the result is non-null with length 0. The text is not NUL-terminated, so
    // *lenp is the only measure.
    if (lt) f->fb_flags &= ~FBUF_CDATA;
    consume(f, (size_t)cnt);
    if (cnt > 0 || !(f->fb_flags & FBUF_CDATA)) {
      *lenp = cnt;
      return s;
    }
  }
}

int fbuf_is_leading(fbuf_t *f, const char *text) {
  if (!f || !text) return 0;
  // At most one read is made, and only with nothing pending, so a text that has arrived only in
  // part counts as not leading.
  if (f->fb_left == 0) fill(f, 0, false);
  size_t n = strlen(text);
  return (size_t)f->fb_left >= n && memcmp(f->fb_ptr, text, n) == 0;
}

static int readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up counts as readable, because a read then returns at once with the end of input.
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

int fbuf_has_pending(fbuf_t *f) {
  if (!f) return 0;
  return f->fb_left > 0 || readable_now(f->fb_fd);
}

int fbuf_get_bytes_outstanding(fbuf_t *f) {
  int n = 0;
  // Counts what the kernel still holds, not the bytes already in fb_left.
  if (!f || ioctl(f->fb_fd, FIONREAD, &n) < 0) return -1;
  return n;
}

int fbuf_has_line(fbuf_t *f) {
  if (!f || f->fb_left <= 0) return 0;
  if (memchr(f->fb_ptr, '\n', (size_t)f->fb_left)) return 1;
  // Without a newline the rest is a line only once no more input can follow.
  return (f->fb_flags & (FBUF_EOF | FBUF_XML_EOF)) != 0;
}

int fbuf_read_ready(fbuf_t *f) {
  if (!f || (f->fb_flags & (FBUF_EOF | FBUF_XML_EOF))) return 0;
  if (!readable_now(f->fb_fd)) return 0;
  // One retry means that a non-blocking descriptor with nothing to read returns at once; that -1
  // is reported as 0.
  int r = fill(f, 1, false);
  return r > 0 ? r : 0;
}

int fbuf_is_aborting(fbuf_t *f) {
  if (!f) return 0;
  // Looks ahead without consuming anything. Closing tags are passed over, and the first other tag
  // decides the answer. off remembers where to resume and stays valid when fill moves the buffer.
  size_t off = 0;
  bool at_tag = (f->fb_flags & FBUF_IN_TAG) != 0; // the pending data starts inside a tag
  for (;;) {
    const char *s = f->fb_ptr, *e = f->fb_ptr + f->fb_left;
    const char *p = s + off;
    while (p < e) {
      const char *name;
      if (at_tag && p == s) {
        name = p;
      } else {
        const char *lt = static_cast<const char *>(memchr(p, '<', (size_t)(e - p)));
        if (!lt) {
          p = e;
          break;
        }
        name = lt + 1;
        p = lt;
      }
      if (name >= e) break;
      if (*name == '/') {
        p = name + 1;
        continue;
      }
      // Five letters and the character behind them are needed. p still stands at the '<', so the
      // tag is looked at again after more input. "<abort/>" gives 1, "<abort>" gives 0.
      if (e - name < 6) break;
      if (memcmp(name, "abort", 5) == 0 && (name[5] == '/' || is_ws(name[5]))) return 1;
      return 0;
    }
    off = (size_t)(p - s);
    if (f->fb_flags & (FBUF_EOF | FBUF_XML_EOF)) return 0;
    if (!readable_now(f->fb_fd)) return 0;
    if (fill(f, 1, f->fb_left > 0) <= 0) return 0;
  }
}

uint32_t fbuf_line_max(void) {
  return g_line_max;
}

void fbuf_set_line_max(uint32_t bytes) {
  g_line_max = bytes ? bytes : QUARN_FBUF_LINE_MAX;
}

const char *fbuf_xml_type(int type) {
  if (type < 0 || type > FBUF_XML_MARKER) return "strange";
  return fbuf_xml_type_names[type];
}

static void rtrim(char *t) {
  size_t n = strlen(t);
  while (n && is_ws(t[n - 1]))
    t[--n] = '\0';
}

static void split_name(char *t, unsigned cflags, char **name, char **prefixp, char **attrsp) {
  *name = t;
  // "a:b c=1" is cut into prefix "a", name "b" and attributes "c=1". With FBUF_XML_NO_PREFIX the
  // name is "a:b"; with a null attrsp the attributes stay attached to the name.
  if (!(cflags & FBUF_XML_NO_PREFIX)) {
    char *q = t;
    while (isalnum((unsigned char)*q) || *q == '_' || *q == '-')
      q++;
    if (q > t && *q == ':') {
      *q = '\0';
      if (prefixp) *prefixp = t;
      *name = q + 1;
    }
  }
  if (attrsp) {
    char *q = *name;
    while (*q && !is_ws(*q))
      q++;
    if (*q) {
      *q++ = '\0';
      while (is_ws(*q))
        q++;
      if (*q) *attrsp = q;
    }
  }
}

// After a token: a CR and a LF directly behind it are consumed, or remembered.
static void skip_line_end(fbuf_t *f) {
  // The '<' of the next tag is already consumed, so the bytes that follow belong to that tag.
  if (f->fb_flags & FBUF_IN_TAG) return;
  if (f->fb_left == 0) {
    // The line end may still be on its way. Waiting for it would hold back a finished token, so
    // the next call skips it instead.
    f->fb_flags |= FBUF_SKIP_CR | FBUF_SKIP_LF;
    return;
  }
  if (*f->fb_ptr == '\r') {
    consume(f, 1);
    if (f->fb_left == 0) {
      f->fb_flags |= FBUF_SKIP_LF;
      return;
    }
  }
  if (*f->fb_ptr == '\n') consume(f, 1);
}

char *fbuf_get_xml_namespace(fbuf_t *f, int *typep, char **prefixp, char **attrsp,
                             unsigned cflags) {
  int dummy;
  if (!typep) typep = &dummy;
  if (prefixp) *prefixp = nullptr;
  if (attrsp) *attrsp = nullptr;
  if (!f) {
    errno = EINVAL;
    *typep = FBUF_XML_EOFTOK;
    return nullptr;
  }
  f->fb_token_line = f->fb_line;
  if (f->fb_flags & kMarkerNext) { // the rest of a frame marker cut behind data
    f->fb_flags &= ~kMarkerNext;
    // The first of the six marker bytes was overwritten by the NUL that ended the data before it,
    // which leaves five.
    consume(f, f->fb_left < 5 ? (size_t)f->fb_left : 5);
    skip_line_end(f);
    *typep = FBUF_XML_MARKER;
    return g_marker;
  }
  bool in_tag = (f->fb_flags & FBUF_IN_TAG) != 0;
  f->fb_flags &= ~FBUF_IN_TAG;

  // Get data and apply the pending line-end skips.
  for (;;) {
    if (f->fb_left == 0) {
      int r = fill(f, 10, true);
      if (r < 0) {
        *typep = FBUF_XML_NOOP;
        return g_empty;
      }
      if (f->fb_left == 0) {
        *typep = FBUF_XML_EOFTOK;
        return nullptr;
      }
    }
    if (f->fb_flags & FBUF_SKIP_CR) {
      f->fb_flags &= ~FBUF_SKIP_CR;
      if (*f->fb_ptr == '\r') consume(f, 1);
      // FBUF_SKIP_LF is still set here, so a LF arriving in the next read is skipped too.
      if (f->fb_left == 0) continue;
    }
    if (f->fb_flags & FBUF_SKIP_LF) {
      f->fb_flags &= ~FBUF_SKIP_LF;
      if (*f->fb_ptr == '\n') {
        consume(f, 1);
        // Returns a no-op instead of blocking for input that may not come after the line end.
        if (f->fb_left == 0 && (f->fb_flags & FBUF_NOOP_AFTER_LF)) {
          *typep = FBUF_XML_NOOP;
          return g_empty;
        }
      }
      if (f->fb_left == 0) continue;
    }
    break;
  }
  unsigned char c0 = (unsigned char)*f->fb_ptr;
  if (!in_tag && c0 < 0x20 && !is_ws((char)c0)) {
    // The value 4 ends the input without a log entry; other control characters are logged first.
    if (c0 != 4)
      logging_event(LOG_ERR, "ROROVO_INVALID_XML_DATA", errmsg_quarn_fileio_tags[6],
                    "ROROVO_INVALID_XML_DATA: Invalid XML data '\\%#o'", c0);
    f->fb_flags |= FBUF_EOF;
    *typep = FBUF_XML_EOFTOK;
    return nullptr;
  }

  // White space before a tag is skipped; data keeps the blanks of its own line.
  if (!in_tag) {
    for (;;) {
      size_t i = 0, n = (size_t)f->fb_left;
      while (i < n && is_ws(f->fb_ptr[i]))
        i++;
      if (i < n) {
        if (!(cflags & FBUF_XML_KEEP_SPACE)) {
          if (f->fb_ptr[i] == '<') {
            consume(f, i);
          } else {
            // Cuts behind the last newline of the blanks: from "  \n  text" three bytes go and "
            // text" keeps its indent.
            size_t cut = 0;
            for (size_t j = 0; j < i; j++)
              if (f->fb_ptr[j] == '\n') cut = j + 1;
            consume(f, cut);
          }
        }
        break;
      }
      if (cflags & FBUF_XML_KEEP_SPACE) break;
      int r = fill(f, 10, true);
      if (r > 0) continue;
      if (r < 0) {
        *typep = FBUF_XML_NOOP;
        return g_empty;
      }
      consume(f, (size_t)f->fb_left); // only white space up to the end of input
      *typep = FBUF_XML_EOFTOK;
      return nullptr;
    }
  }

  // Find the end of the token.
  bool tag = in_tag || *f->fb_ptr == '<';
  size_t endpos = 0;
  bool has_end = true, marker = false;
  size_t marker_at = 0;
  for (;;) {
    char *s = f->fb_ptr;
    size_t n = (size_t)f->fb_left;
    bool found = false;
    if (tag) {
      // "<", "<!" and "<!-" may still become a comment, which ends at "-->" and may contain '>',
      // so more input is needed before an end is chosen.
      if (!in_tag && n < 4 && memcmp(s, "<!--", n) == 0) {
        // not enough to tell a comment yet
      } else if (!in_tag && n >= 4 && memcmp(s, "<!--", 4) == 0) {
        const char *e = static_cast<const char *>(memmem(s + 4, n - 4, "-->", 3));
        if (e) endpos = (size_t)(e + 2 - s), found = true;
      } else {
        const char *e = static_cast<const char *>(memchr(s, '>', n));
        if (e) endpos = (size_t)(e - s), found = true;
      }
    } else {
      size_t e = 0;
      while (e < n && s[e] != '<' && ((cflags & FBUF_XML_SPAN_LINES) || s[e] != '\n'))
        e++;
      // The search stops at e, so a marker behind the next tag or newline is not taken early.
      const char *m = static_cast<const char *>(memmem(s, e, kMarker, 6));
      if (m) {
        marker = true;
        marker_at = (size_t)(m - s);
        found = true;
      } else if (e < n) {
        endpos = e;
        found = true;
      }
    }
    if (found) break;
    int r = fill(f, 10, true);
    if (r > 0) continue;
    if (r < 0) {
      *typep = FBUF_XML_NOOP;
      return g_empty;
    }
    endpos = (size_t)f->fb_left; // end of input inside the token
    has_end = false;
    break;
  }

  if (marker) {
    if (marker_at == 0) {
      consume(f, 6);
      skip_line_end(f);
      *typep = FBUF_XML_MARKER;
      return g_marker;
    }
    // Data in front of the marker first; the marker is the next token.
    endpos = marker_at;
    f->fb_flags |= kMarkerNext;
  }

  // Cut the token in place.
  char *tok = f->fb_ptr;
  char endc = has_end ? tok[endpos] : '\0';
  // The delimiter is consumed with the token. At the end of input there is none, and the NUL goes
  // into the spare position behind the data.
  consume(f, has_end ? endpos + 1 : endpos);
  tok[endpos] = '\0';
  // The '<' that ended the data is overwritten by the NUL, so this flag is the only trace of the
  // tag it opened.
  if (endc == '<' && !tag) f->fb_flags |= FBUF_IN_TAG;

  char *text = tok;
  int type;
  if (tag) {
    char *t = in_tag ? tok : tok + 1;
    while (is_ws(*t))
      t++;
    if (!has_end) {
      type = FBUF_XML_ERROR;
      text = t;
    } else if (*t == '?') {
      t++;
      rtrim(t);
      size_t n = strlen(t);
      if (n && t[n - 1] == '?') {
        t[n - 1] = '\0';
        rtrim(t);
        type = FBUF_XML_PROC_INSN;
      } else {
        type = FBUF_XML_ERROR;
      }
      text = t;
      if (attrsp) split_name(t, FBUF_XML_NO_PREFIX, &text, nullptr, attrsp);
    } else if (*t == '/') {
      t++;
      while (is_ws(*t))
        t++;
      rtrim(t);
      type = FBUF_XML_CLOSE;
      split_name(t, cflags, &text, prefixp, nullptr);
    } else if (*t == '!') {
      size_t n = strlen(t);
      // Five characters are the least in which the opening and closing dashes do not overlap:
      // "!----" is an empty comment, "!---" an error.
      if (n >= 5 && strncmp(t, "!--", 3) == 0 && strcmp(t + n - 2, "--") == 0) {
        t[n - 2] = '\0';
        t += 3;
        while (is_ws(*t))
          t++;
        rtrim(t);
        type = FBUF_XML_COMMENT;
      } else {
        type = FBUF_XML_ERROR;
      }
      text = t;
    } else {
      rtrim(t);
      size_t n = strlen(t);
      bool empty = n && t[n - 1] == '/';
      if (empty) {
        t[n - 1] = '\0';
        rtrim(t);
      }
      split_name(t, cflags, &text, prefixp, attrsp);
      // With a null attrsp the name still carries its attributes, so "abort" may be followed by
      // white space as well as by the end of the string.
      if (empty)
        type = (strncmp(text, "abort", 5) == 0 && (text[5] == '\0' || is_ws(text[5])))
                   ? FBUF_XML_ABORT
                   : FBUF_XML_EMPTY_TAG;
      else
        type = FBUF_XML_OPEN;
    }
  } else {
    size_t n = strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
      text[--n] = '\0';
    type = FBUF_XML_DATA;
    if (!has_end) {
      // Only white space was left when the input ran out, which is reported as the end rather than
      // as data.
      size_t i = 0;
      while (i < n && is_ws(text[i]))
        i++;
      if (i == n) {
        *typep = FBUF_XML_EOFTOK;
        return nullptr;
      }
    }
  }
  if (!(f->fb_flags & kMarkerNext)) skip_line_end(f);
  if (strcmp(text, kMarker) == 0) type = FBUF_XML_MARKER;
  *typep = type;
  return text;
}

char *fbuf_get_xml(fbuf_t *f, int *typep, char **attrsp, unsigned flags) {
  return fbuf_get_xml_namespace(f, typep, nullptr, attrsp, flags);
}

int fbuf_trace_tagged(fbuf_t *f, FILE *fp, const char *tag) {
  if (!f || !fp) return 1;
  auto *c = new (std::nothrow) TraceCtx{fp, strdup(tag ? tag : "")};
  if (!c || !c->tag) {
    if (c) delete c;
    return 1;
  }
  // The new context is complete before the old one is torn down, so a failed allocation leaves a
  // running trace as it was.
  if (f->fb_trace) f->fb_trace(f, nullptr, 0);
  f->fb_trace = fbuf_trace_hook;
  f->fb_trace_ctx = c;
  return 0;
}

void fbuf_record_data(fbuf_t *f, fbuf_record_fn hook) {
  if (!f) return;
  f->fb_record = hook;
  if (hook) {
    // These bytes were read before the hook was set and will not pass through fill again, so they
    // are recorded now.
    if (f->fb_left > 0) record_chunk(f, f->fb_ptr, (size_t)f->fb_left);
  } else {
    drop_carry(f);
  }
}

} // extern "C"
