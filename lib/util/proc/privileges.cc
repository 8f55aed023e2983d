/*
 * Moves a process that has root between user identities and sets up its environment. The plain
 * lower and raise pair changes only the effective user id, become_user and become_root also switch
 * the effective group and the group list, and become_realuser gives root up for good by setting
 * the saved ids too. The int switches return 1 on success and 0 on failure.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/proc.h"

extern "C" {

int system_setup_environment(void) {
  setenv("PATH", SYSTEM_PATH, 1);
  unsetenv("IFS");
  return logging_set_mode(LOGGING_SYSLOG);
}

int priv_lower(void) {
  if (seteuid(getuid()) == 0) return 1;
  // Saved because logging may change errno, which callers read after a 0 result.
  int err = errno;
  logging_event(LOG_ERR, "ROROVO_PRIV_LOWER_FAILED", errmsg_quarn_process_tags[9],
                "ROROVO_PRIV_LOWER_FAILED: Unable to lower privilege level: %s",
                plat_strerror(err));
  errno = err;
  return 0;
}

int priv_raise(void) {
  if (seteuid(0) == 0) return 1;
  int err = errno;
  logging_event(LOG_ERR, "ROROVO_PRIV_RAISE_FAILED", errmsg_quarn_process_tags[10],
                "ROROVO_PRIV_RAISE_FAILED: Unable to raise privilege level: %s",
                plat_strerror(err));
  errno = err;
  return 0;
}

int privileges_become_realuser(const char *user) {
  struct passwd *pw = user ? getpwnam(user) : nullptr;
  if (!pw) return 0;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // Without the user's own groups root's supplementary groups would remain.
  if (initgroups(pw->pw_name, gid) != 0) return 0;
  // Groups go before the user id: after setresuid the process may no longer change them.
  if (setresgid(gid, gid, gid) != 0) return 0;
  return setresuid(uid, uid, uid) == 0;
}

int privileges_become_user(const char *user) {
  struct passwd *pw = user ? getpwnam(user) : nullptr;
  if (!pw) return 0;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  initgroups(pw->pw_name, gid);
  // The real and saved user ids are left alone, which is what lets privileges_become_root return.
  bool ok = setegid(gid) == 0;
  ok = seteuid(uid) == 0 && ok;
  return ok;
}

void privileges_become_root(void) {
  // The user id comes first here, since the two group calls need root.
  if (seteuid(0) != 0) return;
  if (setegid(0) != 0) return;
  initgroups("root", 0);
}

} // extern "C"
