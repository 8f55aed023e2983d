/*
 * Writes formatted trace lines to a size-limited file and an in-memory ring, can pass the same
 * message to the logging library, and moves full files into numbered generations that gzip
 * compresses in the background. The printing calls end in tracev_event(), which formats the line
 * and hands it to write_line() and memtrace(). write_line() applies the filter and the size limit,
 * and replaces the file through rotate() and open_common(). A handle owns its stream, path, filter
 * and ring until trace_file_close(); the line size and the debug targets are shared by the whole
 * process.
 */
#include "quarn/trace.h"
#include "quarn/plat_const.h"

#include <alloca.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quarn/logging.h"

namespace {

// Size of a formatted line with its newline and NUL. A buffer given to trace_format_msg_r() must
// be at least this large, as no size is passed.
int g_line_size = 512;
trace_file_t *g_debug_trace = nullptr;
char g_debug_buf[1024];

void close_stream(trace_file_t *h) {
  if (h->tf_stream) fclose(h->tf_stream);
  h->tf_stream = nullptr;
  h->tf_fd = -1;
}

// tf_match holds a compiled pattern exactly while tf_match_mode is nonzero, so the mode decides
// whether regfree() may run.
void free_match(trace_file_t *h) {
  if (h->tf_match_mode) regfree(&h->tf_match);
  h->tf_match_mode = 0;
}

// The shared opener (also used after rotation and after a failed write).
trace_file_t *open_common(trace_file_t *h, const char *path, uint32_t max_size, int max_files,
                          mode_t m, char *buf, uint32_t buf_size, bool release) {
  if (!path) path = h ? h->tf_path : nullptr;
  if (!path) return nullptr;
  std::string p = path; // path may be h's own, which is replaced below
  struct stat st;
  mode_t mode;
  uint32_t size;
  // A link is not followed: the trace file must be a regular file itself.
  int r = lstat(p.c_str(), &st);
  if (r != 0 && errno == ENOENT) {
    mode = m ? m : 0666;
    size = 0;
  } else if (r == 0 && S_ISREG(st.st_mode)) {
    mode = m ? m : (st.st_mode & 07777);
    size = (uint32_t)st.st_size;
  } else {
    if (h) {
      close_stream(h);
      // A refused path frees the handle here, so the caller's pointer is dead once null comes
      // back. reopen() passes false because its callers go on using the handle.
      if (release) {
        trace_file_close(h);
        return nullptr;
      }
    }
    return h;
  }
  if (!h) {
    h = (trace_file_t *)calloc(1, sizeof *h);
    if (!h) return nullptr;
    h->tf_fd = -1;
  } else {
    close_stream(h);
  }
  if (!h->tf_path || p != h->tf_path) {
    free(h->tf_path);
    h->tf_path = strdup(p.c_str());
  }
  if (!h->tf_path) {
    trace_file_close(h);
    return nullptr;
  }
  h->tf_mode = (uint16_t)mode;
  h->tf_size = size;
  h->tf_max_size = max_size;
  h->tf_max_files = max_files;
  h->tf_buf = buf;
  h->tf_buf_size = buf_size;
  h->tf_file_enabled = 1;
  h->tf_disk_full = 0;
  int fd = open(h->tf_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    h->tf_stream = fdopen(fd, "a");
    if (!h->tf_stream) {
      close(fd);
    } else {
      h->tf_fd = fd;
      // The caller's buffer must outlive the stream. Without one, line buffering sends a line to
      // the file as soon as its newline is written.
      if (buf && buf_size)
        setvbuf(h->tf_stream, buf, _IOFBF, buf_size);
      else
        setvbuf(h->tf_stream, nullptr, _IOLBF, 0);
    }
  }
  return h;
}

trace_file_t *reopen(trace_file_t *h) {
  return open_common(h, nullptr, h->tf_max_size, h->tf_max_files, h->tf_mode, h->tf_buf,
                     h->tf_buf_size, false);
}

// Bits 8 to 14 hold a number that is folded onto the 32 bits of tf_flags: 35 % 32 = 3, so 35 and 3
// share a bit.
unsigned flag_bit(unsigned value) {
  return ((value & 0x7f00) >> 8) % 32;
}

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A compressor of path.0 holds an flock on it while it runs; wait (bounded)
// for it before path.0 is renamed, so that it cannot remove the new path.0.
void wait_compressor(const std::string &gen0) {
  int fd = open(gen0.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  for (int i = 0; i < 1000 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; i++)
    usleep(10000);
  close(fd);
}

// gzip runs detached (a shell starts it in the background and ends), so
// the caller gets no child to reap. The shell is started with posix_spawn:
// forking a large process only to exec would copy its page tables.
void start_compressor(const std::string &gen0) {
  static const char gzip[] = "/usr/bin/gzip";
  if (access(gzip, X_OK) != 0) {
    int err = errno;
    logging_event(LOG_INFO, "ROROVO_COMPRESS_EXEC_FAILED", errmsg_quarn_log_trace_tags[1],
                  "ROROVO_COMPRESS_EXEC_FAILED: Unable to compress file '%s' using %s: %s",
                  gen0.c_str(), gzip, plat_strerror(err));
    return;
  }
  // An flock belongs to the open file description, which the child shares, so closing the
  // descriptor here does not release it. Locking before the spawn leaves no moment in which gzip
  // runs without the lock being tried.
  int lock = open(gen0.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock >= 0) flock(lock, LOCK_EX | LOCK_NB);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The lock descriptor stays open through exec: gzip holds it until done.
  if (lock >= 0) posix_spawn_file_actions_adddup2(&fa, lock, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, lock >= 0 ? 4 : 3);
  // The path travels as $1 instead of inside the command text, so the shell does not interpret
  // blanks or quotes in it.
  const char *argv[] = {"sh", "-c", "/usr/bin/gzip -f -q \"$1\" &", "sh", gen0.c_str(), nullptr};
  // The shell and gzip take nothing of the caller's environment (no IFS,
  // ENV, GZIP, LD_*): a fixed search path, and every signal at its default.
  static const char *const env[] = {"PATH=/usr/bin:/bin", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char *const *>(argv),
                  const_cast<char *const *>(env)) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (lock >= 0) close(lock);
  if (pid > 0) {
    // When SIGCHLD is ignored or SA_NOCLDWAIT is set, the kernel discards ended children itself
    // and there is no status to collect. Otherwise the shell is reaped here, which is quick
    // because it leaves gzip in the background.
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    if (!(sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT)))
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
}

// The marker goes out first and so ends the old file. The stream is closed before the path is
// vacated; reopen() then creates a new file and tf_size restarts at 0.
void rotate(trace_file_t *h) {
  if (h->tf_stream) fputs("Rotating trace files\n", h->tf_stream);
  close_stream(h);
  if (h->tf_max_files < 2)
    unlink(h->tf_path); // no generations kept: start the live file afresh
  else
    rotate_log(h->tf_path, h->tf_max_files,
               (h->tf_aux_flags & TRACE_AUX_NOCOMPRESS) ? ROTATE_FORCE
                                                        : ROTATE_FORCE | ROTATE_COMPRESS);
  reopen(h);
}

// len includes the NUL, so a 60-character line adds 62 to tf_size though it takes 61 bytes on
// disk.
void write_line(trace_file_t *h, const char *line, int len) {
  if (h->tf_disk_full) {
    struct statfs sf;
    if (statfs(h->tf_path, &sf) != 0 || (uint64_t)sf.f_bavail * sf.f_bsize < (uint64_t)len) return;
    h->tf_disk_full = 0;
  }
  if (h->tf_match_mode) {
    // The pattern sees the finished line, so ^ stands before the time stamp unless
    // TRACE_AUX_NOTIME is set. Mode 1 drops matches, mode 2 drops the rest. Filtering before the
    // size check keeps dropped lines from causing a rotation.
    bool m = regexec(&h->tf_match, line, 0, nullptr, 0) == 0;
    if ((h->tf_match_mode == 1 && m) || (h->tf_match_mode == 2 && !m)) return;
  }
  // The sum is taken in 64 bits so it cannot wrap. With 940 counted and a limit of 1000, a line of
  // 62 gives 1002 and rotates before it is written.
  if ((uint64_t)h->tf_size + len > h->tf_max_size) {
    rotate(h);
    if (!h->tf_stream) return;
  } else if (!h->tf_stream) {
    reopen(h);
    if (!h->tf_stream) return;
  }
  errno = 0;
  if (fputs(line, h->tf_stream) == EOF) {
    reopen(h);
    if (h->tf_stream) fputs(line, h->tf_stream);
  }
  if (errno == ENOSPC) h->tf_disk_full = 1;
  h->tf_size += len;
}

} // namespace

extern "C" {

FILE *debug_log = nullptr;

trace_file_t *trace_file_open(trace_file_t *h, const char *path, uint32_t max_size, int max_files) {
  return open_common(h, path, max_size, max_files, 0, nullptr, 0, true);
}

trace_file_t *trace_file_open_buffered(trace_file_t *h, const char *path, uint32_t max_size,
                                       int max_files, char *buf, uint32_t buf_size) {
  return open_common(h, path, max_size, max_files, 0, buf, buf_size, true);
}

// tf_file_enabled stays 0 from calloc(), which makes tracev_event() skip the file; the ring is
// attached separately through tf_mem.
trace_file_t *trace_memory_open(trace_file_t *h) {
  if (h) return h;
  h = (trace_file_t *)calloc(1, sizeof *h);
  if (h) h->tf_fd = -1;
  return h;
}

// The stream goes first, since fclose() may still flush through the caller's buffer. g_debug_trace
// is cleared so that dbgprv() does not use the freed handle.
void trace_file_close(trace_file_t *h) {
  if (!h) return;
  close_stream(h);
  free(h->tf_path);
  if (h->tf_mem) {
    clear_mem_trace(h->tf_mem);
    free(h->tf_mem);
  }
  free_match(h);
  if (g_debug_trace == h) g_debug_trace = nullptr;
  free(h);
}

int trace_file_remove_all(trace_file_t *h, const char *path) {
  if (!h || !path) return -1;
  int rc = (unlink(path) == 0 || errno == ENOENT) ? 0 : -1;
  for (int i = h->tf_max_files - 1; i >= 0; i--) {
    std::string g = std::string(path) + "." + std::to_string(i);
    if (unlink(g.c_str()) != 0 && errno == ENOENT) unlink((g + ".gz").c_str());
  }
  return rc;
}

void trace_flag_set(trace_file_t *h, unsigned value) {
  if (!h) return;
  if ((value & 0x7f00) == TRACE_ALL)
    h->tf_flags = 0xffffffffu;
  else
    h->tf_flags |= 1u << flag_bit(value);
}

void trace_flag_clear(trace_file_t *h, unsigned value) {
  if (!h) return;
  if ((value & 0x7f00) == TRACE_ALL)
    h->tf_flags = 0;
  else
    h->tf_flags &= ~(1u << flag_bit(value));
}

// TRACE_ALL passes even with tf_flags at 0 or a null handle, so tracev_event() tests h itself.
int trace_flag_is_set(trace_file_t *h, unsigned value) {
  if ((value & 0x7f00) == TRACE_ALL) return 1;
  return h && (h->tf_flags >> flag_bit(value)) & 1;
}

int trace_flags_are_set(trace_file_t *h) {
  return h && h->tf_flags != 0;
}

void trace_aux_flags_set(trace_file_t *h, uint32_t word) {
  if (h) h->tf_aux_flags = word;
}

void trace_aux_flags_clear(trace_file_t *h, uint32_t bits) {
  if (h) h->tf_aux_flags &= ~bits;
}

// Writes the prefix, message, newline and NUL within g_line_size bytes and cuts what does not fit.
// *len counts the NUL: "ab" with no time stamp gives 4. ap is used up, so a caller that needs it
// again passes a copy.
char *trace_format_msg_r(trace_file_t *h, char *buf, int *len, const char *fmt, va_list ap) {
  const size_t size = (size_t)g_line_size;
  size_t n = 0;
  // Prefix pieces are cut so that the newline and the NUL always fit.
  auto add = [&](const char *f, long v) {
    if (n >= size - 3) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int w = snprintf(buf + n, size - 2 - n, f, v);
#pragma GCC diagnostic pop
    if (w > 0) n += (size_t)w < size - 3 - n ? (size_t)w : size - 3 - n;
  };
  if (!h || !(h->tf_aux_flags & TRACE_AUX_NOTIME)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char ct[32];
    time_t sec = ts.tv_sec;
    ctime_r(&sec, ct);
    ct[19] = '\0';
    // ctime_r() puts the weekday in the first four characters; the next 15 hold month, day and
    // time.
    memcpy(buf, ct + 4, 15);
    n = 15;
    if (h && (h->tf_aux_flags & TRACE_AUX_USEC))
      add(".%06ld", ts.tv_nsec / 1000);
    else if (h && (h->tf_aux_flags & TRACE_AUX_MSEC))
      add(".%03ld", ts.tv_nsec / 1000000);
    add(" ", 0);
  }
  if (h && h->tf_mem && (h->tf_aux_flags & TRACE_AUX_MEMTIME)) add("%ld ", h->tf_mem->mt_time);
  // Room r = size - 1 - n; the message gets at most r - 1 characters.
  int m = vsnprintf(buf + n, size - 1 - n, fmt, ap);
  if (m < 0) m = 0;
  n += (size_t)m < size - 2 - n ? (size_t)m : size - 2 - n;
  buf[n++] = '\n';
  buf[n] = '\0';
  if (len) *len = (int)n + 1;
  return buf;
}

char *trace_format_msg(trace_file_t *h, int *len, const char *fmt, va_list ap) {
  char *trace_buffer = (char *)malloc((size_t)g_line_size);
  INSIST(trace_buffer);
  return trace_format_msg_r(h, trace_buffer, len, fmt, ap);
}

// File, logging and ring are decided separately: the file needs the flag, logging needs TRACE_LOG,
// and the ring takes whatever line was formatted, even one with its flag off that is bound for
// logging. If neither the flag nor TRACE_LOG applies, nothing is formatted.
void tracev_event(trace_file_t *h, unsigned value, const char *tag, const char *const *attrs,
                  const char *fmt, va_list ap) {
  bool log = value & TRACE_LOG;
  int pri = (int)(value & ~0xff00u);
  bool on = h && trace_flag_is_set(h, value) && (h->tf_file_enabled || h->tf_mem);
  if (!on && !log) return;
  char *line = (char *)alloca((size_t)g_line_size);
  int len = 0;
  va_list cp;
  va_copy(cp, ap);
  trace_format_msg_r(h, line, &len, fmt, cp);
  va_end(cp);
  if (on && h->tf_file_enabled) write_line(h, line, len);
  if (log) {
    va_copy(cp, ap);
    vlogging_event(pri, tag, nullptr, attrs, fmt, cp);
    va_end(cp);
  }
  if (h && h->tf_mem) memtrace(h->tf_mem, line);
}

void trace_event(trace_file_t *h, unsigned value, const char *tag, const char *const *attrs,
                 const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tracev_event(h, value, tag, attrs, fmt, ap);
  va_end(ap);
}

void tracev(trace_file_t *h, unsigned value, const char *fmt, va_list ap) {
  tracev_event(h, value, nullptr, nullptr, fmt, ap);
}

void trace(trace_file_t *h, unsigned value, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tracev_event(h, value, nullptr, nullptr, fmt, ap);
  va_end(ap);
}

// A leading "!" inverts the filter: "!secret" drops lines containing secret, while "secret" keeps
// just those. The old filter is removed first, so null or a pattern that does not compile leaves
// none.
int trace_set_file_match(trace_file_t *h, const char *pattern) {
  if (!h) return 0;
  free_match(h);
  if (!pattern) return 0;
  int mode = 2;
  if (pattern[0] == '!') {
    mode = 1;
    pattern++;
  }
  if (regcomp(&h->tf_match, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0)
    h->tf_match_mode = mode;
  return 0;
}

int trace_set_file_perms(trace_file_t *h, mode_t mode) {
  if (!h) return -1;
  if (h->tf_mode != (mode & 07777)) {
    int rc = h->tf_fd >= 0 ? fchmod(h->tf_fd, mode) : h->tf_path ? chmod(h->tf_path, mode) : 0;
    if (rc != 0) return -1;
  }
  h->tf_mode = (uint16_t)(mode & 07777);
  return 0;
}

void trace_file_flush(trace_file_t *h) {
  if (h && h->tf_stream) fflush(h->tf_stream);
}

int trace_fileno(trace_file_t *h) {
  return h && h->tf_stream ? fileno(h->tf_stream) : -1;
}

FILE *trace_fileptr(trace_file_t *h) {
  return h ? h->tf_stream : nullptr;
}

// Sizes under 64 are ignored, which keeps the subtractions in trace_format_msg_r() above zero.
// tracev_event() takes this many bytes from the stack.
int trace_buf_resize(int size) {
  int old = g_line_size;
  if (size >= 64) g_line_size = size;
  return old;
}

// n counts the live file and its generations, path.0 to path.(n-2). With n = 3, path.1 is deleted,
// path.0 becomes path.1 and path becomes path.0; the live file is not created again here.
int rotate_log(const char *path, int n, int flags) {
  if (!path) return -1;
  std::string p = path;
  struct stat st;
  if (!(flags & ROTATE_FORCE) && (stat(path, &st) != 0 || st.st_size == 0)) return 0;
  auto gen = [&](int i) { return p + "." + std::to_string(i); };
  if (n >= 2) {
    int k = n - 2;
    unlink(gen(k).c_str());
    unlink((gen(k) + ".gz").c_str());
    wait_compressor(gen(0));
    for (int i = k; i >= 0; i--) {
      std::string src = i == 0 ? p : gen(i - 1);
      if (exists(src))
        rename(src.c_str(), gen(i).c_str());
      else if (i > 0 && exists(src + ".gz"))
        rename((src + ".gz").c_str(), (gen(i) + ".gz").c_str());
    }
  }
  if ((flags & ROTATE_COMPRESS) && exists(gen(0))) start_compressor(gen(0));
  return 0;
}

// A kb of 0 or less selects 5242880 bytes, which is 5 MiB. If the buffer cannot be had, the ring
// passed in is freed too, so m must not be used after a null result.
memtrace_t *set_mem_trace(memtrace_t *m, int kb) {
  if (!m) {
    m = (memtrace_t *)calloc(1, sizeof *m);
    if (!m) return nullptr;
  }
  m->mt_prev_size = m->mt_size;
  m->mt_size = kb > 0 ? (uint32_t)kb * 1024 : 5242880;
  if (!in_memtrace_init(m)) {
    free(m->mt_buf);
    free(m);
    return nullptr;
  }
  return m;
}

char *in_memtrace_init(memtrace_t *m) {
  if (!m) return nullptr;
  if (m->mt_buf && m->mt_size == m->mt_prev_size) return m->mt_buf;
  // The position is kept as an offset because realloc() may move the buffer. If the new size is
  // below the bytes used, writing restarts at the front.
  size_t used = m->mt_buf ? (size_t)(m->mt_pos - m->mt_buf) : 0;
  char *nb = (char *)realloc(m->mt_buf, m->mt_size ? m->mt_size : 1);
  if (!nb) {
    m->mt_pos = m->mt_buf;
    m->mt_lines = 0;
    m->mt_wraps = 0;
    return nullptr;
  }
  if (!m->mt_buf) memset(nb, 0, m->mt_size);
  m->mt_buf = nb;
  if (used <= m->mt_size) {
    m->mt_pos = nb + used;
  } else {
    m->mt_pos = nb;
    m->mt_lines = 0;
  }
  m->mt_prev_size = m->mt_size;
  return nb;
}

void memtrace_wrap(memtrace_t *m) {
  if (!m) return;
  m->mt_pos = m->mt_buf;
  m->mt_lines = 0;
  m->mt_wraps++;
}

// Lines lie back to back with their NULs and do not straddle the end: with 1000 of 1024 bytes
// used, a 25-character line needs 26, finds 24 and goes to the front.
void memtrace(memtrace_t *m, const char *line) {
  if (!m || !m->mt_buf || m->mt_size == 0) return;
  size_t room = m->mt_pos == m->mt_buf ? m->mt_size : m->mt_size - (m->mt_pos - m->mt_buf);
  size_t n = strlen(line);
  if (n + 1 > room) {
    memtrace_wrap(m);
    room = m->mt_size;
  }
  if (n + 1 > room) n = room - 1; // longer than the whole ring: cut
  memcpy(m->mt_pos, line, n);
  m->mt_pos[n] = '\0';
  m->mt_pos += n + 1;
  m->mt_lines++;
}

void clear_mem_trace(memtrace_t *m) {
  if (!m) return;
  free(m->mt_buf);
  m->mt_buf = m->mt_pos = nullptr;
  m->mt_size = m->mt_prev_size = 0;
  m->mt_wraps = m->mt_lines = 0;
}

void set_memtrace_time(int value, memtrace_t *m) {
  if (m) m->mt_time = value;
}

void debug_init(const char *path) {
  // The old file is closed before the next is opened, since both streams would use g_debug_buf.
  if (debug_log && debug_log != stdout && debug_log != stderr) fclose(debug_log);
  if (strcmp(path, "-") == 0) {
    debug_log = stdout;
  } else if (strcmp(path, "--") == 0) {
    debug_log = stderr;
  } else {
    debug_log = fopen(path, "we");
    if (debug_log) setvbuf(debug_log, g_debug_buf, _IOLBF, sizeof g_debug_buf);
  }
}

void dbgprv(const char *fmt, va_list ap) {
  if (g_debug_trace) {
    va_list cp;
    // The trace gets a copy because ap is needed again for debug_log.
    va_copy(cp, ap);
    tracev(g_debug_trace, TRACE_ALL, fmt, cp);
    va_end(cp);
  }
  if (debug_log) {
    vfprintf(debug_log, fmt, ap);
    size_t n = strlen(fmt);
    if (n == 0 || fmt[n - 1] != '\n') fputc('\n', debug_log);
  }
}

void dbgpr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dbgprv(fmt, ap);
  va_end(ap);
  if (debug_log) fflush(debug_log);
}

void dbgpr_set_trace_file(trace_file_t *h) {
  g_debug_trace = h;
}

} // extern "C"
