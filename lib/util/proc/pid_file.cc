/*
 * Uses an advisory flock on a pid file to keep a second copy of a program from starting and to
 * find the running one. pid_lock opens and locks the file, then writes the pid; the lock lasts
 * while the returned descriptor stays open, so the caller must keep it. The query functions probe
 * that lock and read the number back.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarn/logging.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/proc.h"

extern "C" {

int pid_lkquiet = 0;

int _pid_open(const char *path) {
  std::string p = path;
  const char *prefix = path_corvane_prefix();
  // With the default prefix "/" an absolute path passes unchanged; with "/x/" the path
  // "/var/run/a.pid" becomes "/x///var/run/a.pid", where repeated slashes count as one.
  if (*prefix && !strstr(path, prefix)) p = std::string(prefix) + "/" + path;
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    logging(LOG_ERR, "error opening %s for writing: %s", p.c_str(), plat_strerror(err));
    errno = err;
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (!pid_lkquiet) {
      logging(LOG_ERR, "unable to lock %s: %s", p.c_str(), plat_strerror(err));
      logging(LOG_ERR, "is another copy of this program running?");
    }
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int pid_update(int fd) {
  char buf[10];
  int n = snprintf(buf, sizeof buf, "%d\n", (int)getpid());
  if (n > (int)sizeof buf - 1) n = sizeof buf - 1;
  // The file is not truncated: "99" written over "12345" leaves "99", a newline and "45".
  // get_process therefore stops at the first newline.
  if (lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    logging(LOG_ERR, "%s: lseek: %s", "pid_update", plat_strerror(err));
    errno = err;
    return -1;
  }
  if (write(fd, buf, (size_t)n) != n) {
    int err = errno;
    logging(LOG_ERR, "%s: write: %s", "pid_update", plat_strerror(err));
    errno = err;
    return -1;
  }
  return 0;
}

int pid_lock(const char *path) {
  int fd = _pid_open(path);
  if (fd < 0) return -1;
  if (pid_update(fd) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Takes path as given, without the prefix _pid_open may add. A file that cannot be opened counts
// as not locked.
int pid_is_locked(const char *path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  int rc = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0)
    flock(fd, LOCK_UN);
  else if (errno == EWOULDBLOCK)
    rc = 1;
  close(fd);
  return rc;
}

} // extern "C"

namespace {

pid_t get_process(const char *path, bool check_lock) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto fail = [fd](int err) {
    close(fd);
    errno = err;
    return (pid_t)-1;
  };
  if (check_lock) {
    // Getting the lock means no process holds it, so the recorded pid is stale.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      return fail(ESRCH);
    }
    if (errno != EWOULDBLOCK) return fail(errno);
  }
  char buf[1025];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  if (n < 0) return fail(errno);
  buf[n] = '\0';
  buf[strcspn(buf, "\n")] = '\0';
  int pid;
  if (sscanf(buf, "%d", &pid) != 1) return fail(EINVAL);
  if (pid < 1) return fail(ESRCH);
  close(fd);
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/%d", pid);
  struct stat st;
  if (stat(proc, &st) != 0) {
    if (errno == ENOENT) errno = ESRCH;
    return -1;
  }
  return pid;
}

} // namespace

extern "C" pid_t pid_get_process(const char *path) {
  return get_process(path, true);
}
extern "C" pid_t pid_get_process_nolock(const char *path) {
  return get_process(path, false);
}
