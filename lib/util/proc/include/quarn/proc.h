/* Process utilities: sparse file copy, pid files with advisory locks, the
 * fixed command environment, privilege switches, resource-usage snapshots. */
#ifndef QUARN_PROC_H
#define QUARN_PROC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, 1 on failure (a destination it created or truncated is removed). */
int file_copy(const char *dst, const char *src, mode_t mode);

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
