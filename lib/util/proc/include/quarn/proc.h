/* Process utilities: sparse file copy, link-safe new files, pid files with
 * advisory locks, the fixed command environment, privilege switches,
 * resource-usage snapshots. */
#ifndef QUARN_PROC_H
#define QUARN_PROC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, 1 on failure. The copy is made in a new file that replaces
 * dst only when complete: a failure leaves dst as it was, a copy onto the
 * same file (same device and inode) changes nothing, a symbolic link at dst
 * is refused. An existing dst keeps its mode; a new one gets mode. */
int file_copy(const char *dst, const char *src, mode_t mode);

/* Files that a privileged program creates at a known path. The new file is
 * made under a private name beside the path (O_EXCL, then the mode) and
 * renamed over the path, so neither a symbolic nor a hard link there is
 * followed: what a link pointed to stays untouched.
 * file_new_temp: descriptor of the temporary, its name in tmp (size bytes,
 * the path plus 8), or -1 with errno. file_new_commit: renames it over path;
 * 0, or -1 with errno and the temporary removed. file_new: both at once, the
 * descriptor of the file now at path, or -1 with errno. */
int file_new_temp(const char *path, mode_t mode, char *tmp, size_t size);
int file_new_commit(const char *tmp, const char *path);
int file_new(const char *path, mode_t mode);

/* A file that replaces path once complete and leaves nothing behind when the
 * process dies: an unnamed file in path's directory (tmp set to ""), or,
 * where the file system has none, a named one "<path>.XXXXXX" (its name in
 * tmp, at least the path plus 8 bytes). Regular files of that pattern left by
 * a killed writer are removed first. The mode is masked by the umask.
 * file_replace_open: the descriptor, or -1 with errno.
 * file_replace_commit: names the file path, replacing what is there (a link
 * there is replaced, never followed), and closes fd; 0, or -1 with errno,
 * the old file kept and nothing left. file_replace_discard: closes, removes. */
int file_replace_open(const char *path, mode_t mode, char *tmp, size_t size);
int file_replace_commit(int fd, char *tmp, const char *path);
void file_replace_discard(int fd, char *tmp);

/* A second name for the file at path, so that replacing or removing path can
 * be undone. file_keep_aside: links the file (whatever it is; a link is not
 * followed) under a fresh name "<path>.XXXXXX" in tmp (at least the path
 * plus 8 bytes); 0, 1 when nothing is at path (tmp set to ""), or -1 with
 * errno. file_put_back: renames it over path again, or removes path when
 * nothing was there; 0, or -1 with errno. file_drop_aside: removes the second
 * name. A name left by a killed process is of the pattern that
 * file_replace_open removes when it is a regular file. */
int file_keep_aside(const char *path, char *tmp, size_t size);
int file_put_back(char *tmp, const char *path);
void file_drop_aside(char *tmp);

/* Non-zero: an already locked pid file is not logged. */
extern int pid_lkquiet;
int pid_lock(const char *path);
int _pid_open(const char *path);
int pid_update(int fd);
int pid_is_locked(const char *path);
pid_t pid_get_process(const char *path);
pid_t pid_get_process_nolock(const char *path);

#define SYSTEM_PATH                                                                                \
  "/sbin:/bin:/usr/sbin:/usr/bin:/opt/sbin:/opt/bin:/usr/local/bin:/usr/local/sbin:/usr/X11R6/bin"
/* PATH fixed, IFS removed, logging mode 2; returns the previous logging mode. */
int system_setup_environment(void);

int priv_lower(void);
int priv_raise(void);
int privileges_become_realuser(const char *user);
int privileges_become_user(const char *user);
void privileges_become_root(void);

/* Appends one line to the snapshot file when "/config/ru-snapshot.conf" names one. */
void ru_snapshot(const char *label);

#ifdef __cplusplus
}
#endif
#endif
