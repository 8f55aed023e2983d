/*
 * Records wall clock, user and system CPU time as lines in a per-process file, switched on by a
 * symbolic link whose target names that file. A constructor opens the file at load, ru_snapshot
 * adds a labelled line, and a destructor writes the last line and closes it. They share g_fd,
 * which holds either an open descriptor or one of two negative states.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarn/plat_path.h"
#include "quarn/proc.h"
#include "quarn/test_reset.h"

namespace {

// Off is remembered, so a missing link costs one readlink and later calls return at once; only
// close_snapshot goes back to not tried.
constexpr int kNotTried = -2, kOff = -1;
int g_fd = kNotTried;

// The link target is a file-name template: %n program name, %p pid, any other
// %x is dropped with its character. Empty when the result is too long.
std::string expand(const char *tmpl, const char *prog, pid_t pid) {
  std::string out;
  for (const char *p = tmpl; *p; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // A percent sign at the very end stops here, before the loop could step past the NUL. "/a%xb%"
    // gives "/ab".
    if (!*++p) break;
    if (*p == 'n')
      out += prog;
    else if (*p == 'p')
      out += std::to_string(pid);
  }
  return out.size() >= 1024 ? std::string() : out;
}

void write_snapshot(const char *label) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  char times[128];
  int n = snprintf(times, sizeof times, "%ld,%ld %ld,%ld %ld,%ld", (long)now.tv_sec,
                   (long)now.tv_usec, (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec,
                   (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec);
  // One writev sends the line in a single call and takes a label of any length without copying it.
  struct iovec iov[4];
  int k = 0;
  iov[k++] = {times, (size_t)n};
  if (label) {
    iov[k++] = {const_cast<char *>(" "), 1};
    iov[k++] = {const_cast<char *>(label), strlen(label)};
  }
  iov[k++] = {const_cast<char *>("\n"), 1};
  ssize_t w = writev(g_fd, iov, k);
  (void)w;
}

void open_snapshot() {
  // Set first, so that each early return below leaves snapshots off.
  g_fd = kOff;
  char target[1024];
  // readlink adds no NUL; one byte is kept back for it.
  ssize_t n = readlink(plat_path("/config/ru-snapshot.conf"), target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  pid_t pid = getpid();
  std::string file = expand(target, program_invocation_short_name, pid);
  if (file.empty()) return;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  g_fd = fd;
  std::string header = "# " + std::to_string(pid);
  char path[32], cmd[1024];
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
  int cfd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t c = cfd >= 0 ? read(cfd, cmd, sizeof cmd) : -1;
  if (cfd >= 0) close(cfd);
  if (c > 0) {
    // The kernel separates the arguments with NULs; spaces make the header one readable line.
    for (ssize_t i = 0; i < c; i++)
      if (cmd[i] == '\0') cmd[i] = ' ';
    header += ' ';
    header.append(cmd, (size_t)c);
  }
  header += '\n';
  ssize_t w = write(fd, header.data(), header.size());
  (void)w;
  write_snapshot("__constructor__");
}

void close_snapshot() {
  if (g_fd >= 0) {
    write_snapshot("__destructor__");
    close(g_fd);
  }
  // A later ru_snapshot reads the link again, and O_TRUNC then empties a file of the same name.
  g_fd = kNotTried;
}

__attribute__((constructor)) void snapshot_start() {
  int err = errno;
  open_snapshot();
  errno = err;
}
__attribute__((destructor)) void snapshot_end() {
  close_snapshot();
}

QUARN_TEST_RESET(close_snapshot);

} // namespace

std::string ru_snapshot_expand(const char *tmpl, const char *prog, pid_t pid) {
  return expand(tmpl, prog, pid);
}

extern "C" void ru_snapshot(const char *label) {
  // Callers may be between a failed call and their look at errno, so it is kept.
  int err = errno;
  if (g_fd == kNotTried) open_snapshot();
  if (g_fd >= 0) write_snapshot(label);
  errno = err;
}
