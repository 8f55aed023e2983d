/* The SSH programs' plug-in interface: the entry point, the hooks, the
 * host's registration functions and the utility functions of the process
 * that the hooks forward to. A hook takes the argument words (pointers or
 * ints, pointer-wide) and a result slot, and returns 0 when done or 2 when a
 * pointer it needs is NULL. */
#ifndef QUARN_CVPLUGIN_H
#define QUARN_CVPLUGIN_H

#include <netdb.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CVPLUGIN_OK 0
#define CVPLUGIN_NULL_ARG 2

typedef int (*cvplugin_hook_t)(const uintptr_t *args, uintptr_t *result);

int cvplugins_register(void);

/* Registration functions of the SSH client, in the order vrfshim calls them:
 * X(registration name without libquarn_plugin_ and _register, hook name
 * without _hook). */
#define VRFSHIM_REGISTRATIONS(X)                                                                   \
  X(ifl_setsendifbyifname_p, ifl_setsendifbyifname)                                                \
  X(ifl_getlrindexbyifname_p, ifl_getlrindexbyifname)                                              \
  X(vrf_setsocketbyvrfname_p, vrf_setsocketbyvrfname)                                              \
  X(vrf_getindexbylrname_p, vrf_getindexbylrname)                                                  \
  X(vrf_setsocketbylrname_p, vrf_setsocketbylrname)                                                \
  X(vrf_getindexbyvrfname_p, vrf_getindexbyvrfname)                                                \
  X(ssh_get_rt_irs_table_name, rt_irs_table_name)                                                  \
  X(ssh_sw_version_what_line, sw_version_what_line)                                                \
  X(rresvport_sock_p, rresvport_sock)                                                              \
  X(getaddrinfo_rt_p, getaddrinfo_rt)                                                              \
  X(fips_level_p, fips_level)
/* The twelfth, which vrfshim defines weak itself. */
#define VRFSHIM_REGISTRATION_GNI(X) X(getnameinfo_rt_p, getnameinfo_rt)

/* Registration functions of the SSH server, in the order vrfshimd calls them. */
#define VRFSHIMD_REGISTRATIONS(X)                                                                  \
  X(ssh_msg_replay_limit, ssh_msg_replay_limit)                                                    \
  X(ssh_msg_replay_detect, ssh_msg_replay_detect)                                                  \
  X(sshd_login_failed_limit, sshd_login_failed_limit)                                              \
  X(sshd_login_failed, sshd_login_failed)                                                          \
  X(sshd_login_attempts_threshold, sshd_login_attempts_threshold)                                  \
  X(login_lock_attempts_update_p, login_lock_attempts_update)                                      \
  X(login_lock_is_secure_tty_p, login_lock_is_secure_tty)                                          \
  X(login_lock_add_p, login_lock_add)                                                              \
  X(delete_env_file_p, delete_env_file)                                                            \
  X(delete_perm_file_p, delete_perm_file)                                                          \
  X(fips_level_p, fips_level)

#define CVPLUGIN_DECLARE_REGISTRATION(reg, hook)                                                   \
  int libquarn_plugin_##reg##_register(cvplugin_hook_t);
VRFSHIM_REGISTRATIONS(CVPLUGIN_DECLARE_REGISTRATION)
VRFSHIM_REGISTRATION_GNI(CVPLUGIN_DECLARE_REGISTRATION)
VRFSHIMD_REGISTRATIONS(CVPLUGIN_DECLARE_REGISTRATION)

/* Utility functions of the process (the plug-ins pass the words through). */
int rresvport_sock(uintptr_t a, uintptr_t b, uintptr_t c);
int getaddrinfo_rt(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res, uintptr_t extra);
int getnameinfo_rt(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                   char *serv, socklen_t servlen, int flags, uintptr_t extra);
int fips_level(void);
int login_lock_attempts_update(uintptr_t word);
int login_lock_is_secure_tty(void);
void login_lock_add(uintptr_t a, uintptr_t b);
void delete_env_file(void);
void delete_perm_file(void);

/* vrfshimd's attribute-name lists of the server's events, by event number. */
extern const char *const *const errmsg_sshd_hooks_tags[7];

#ifdef __cplusplus
}
#endif
#endif
