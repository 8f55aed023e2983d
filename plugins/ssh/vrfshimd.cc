// vrfshimd: the SSH server's plug-in. It reports the server's security
// events to evlogd and forwards its login-lock, clean-up and FIPS calls.
#include <syslog.h>

#include <cstdarg>

#include "hook_words.h"
#include "quarn/cvplugin.h"
#include "quarn/event.h"
#include "quarn/logging.h"

extern "C" {
// Attribute names of the events. A list that is not empty starts with a flag word, followed by the
// names in the order in which the event's text takes its values, and a null ends it. The extern is
// needed because a const object at this level is otherwise local to the file.
extern const char *const errmsg_sshd_hooks_tags_0[] = {nullptr};
extern const char *const errmsg_sshd_hooks_tags_1[] = {"FLAG_384", "limit", "username", nullptr};
extern const char *const errmsg_sshd_hooks_tags_2[] = {"FLAG_384", "username", "source-address",
                                                       nullptr};
extern const char *const errmsg_sshd_hooks_tags_3[] = {"FLAG_384", "limit", "username",
                                                       "remote-address", nullptr};
extern const char *const errmsg_sshd_hooks_tags_4[] = {"FLAG_128", "source-address", "source-port",
                                                       nullptr};
extern const char *const errmsg_sshd_hooks_tags_5[] = {"FLAG_128", "limit", "source-address",
                                                       "source-port", nullptr};
extern const char *const errmsg_sshd_hooks_tags_6[] = {nullptr};
// The hooks choose their list by position, so an entry that moves here gives some event the wrong
// names. Positions 0 and 6 hold empty lists.
const char *const *const errmsg_sshd_hooks_tags[7] = {
    errmsg_sshd_hooks_tags_0, errmsg_sshd_hooks_tags_1, errmsg_sshd_hooks_tags_2,
    errmsg_sshd_hooks_tags_3, errmsg_sshd_hooks_tags_4, errmsg_sshd_hooks_tags_5,
    errmsg_sshd_hooks_tags_6};
}

namespace {

// Severity and facility shared by the events of all five reporting hooks.
const int kPri = LOG_AUTH | LOG_NOTICE;

using hookw::num;
using hookw::text;
using hookw::word;

// The reporting hooks take their values from the word array a and have no result, so the second
// parameter is unnamed and may be null. The order of the words is fixed by the caller and differs
// from hook to hook.
int ssh_msg_replay_limit_hook(const uintptr_t *a, uintptr_t *) {
  if (!a) return CVPLUGIN_NULL_ARG;
  // The words come as {address, port, limit}; the text names the limit first.
  logging_event(kPri, "SSH_MSG_REPLAY_LIMIT", errmsg_sshd_hooks_tags[5],
                "SSH_MSG_REPLAY_LIMIT: Specified number of replay attacks (%d) detected on SSH "
                "connection initiated from %.50s:%d",
                num(a[2]), text(a[0]), num(a[1]));
  return CVPLUGIN_OK;
}

int ssh_msg_replay_detect_hook(const uintptr_t *a, uintptr_t *) {
  if (!a) return CVPLUGIN_NULL_ARG;
  // The words are {address, port}, already in the order of the text and of list 4. At most 50
  // characters of the address are printed.
  logging_event(kPri, "SSH_MSG_REPLAY_DETECT", errmsg_sshd_hooks_tags[4],
                "SSH_MSG_REPLAY_DETECT: Potential replay attack detected on SSH connection "
                "initiated from %.50s:%d",
                text(a[0]), num(a[1]));
  return CVPLUGIN_OK;
}

int sshd_login_failed_limit_hook(const uintptr_t *a, uintptr_t *) {
  if (!a) return CVPLUGIN_NULL_ARG;
  // The words are {limit, user, address}, which is also the order of the names in list 3. If one
  // of the three orders changes, the other two must follow.
  logging_event(kPri, "SSHD_LOGIN_FAILED_LIMIT", errmsg_sshd_hooks_tags[3],
                "SSHD_LOGIN_FAILED_LIMIT: Specified number of login failures (%d) for user '%s' "
                "reached from '%s'",
                num(a[0]), text(a[1]), text(a[2]));
  return CVPLUGIN_OK;
}

int sshd_login_failed_hook(const uintptr_t *a, uintptr_t *) {
  if (!a) return CVPLUGIN_NULL_ARG;
  // No count comes with this event: the words are {user, host}, and list 2 names the second one
  // source-address.
  logging_event(kPri, "SSHD_LOGIN_FAILED", errmsg_sshd_hooks_tags[2],
                "SSHD_LOGIN_FAILED: Login failed for user '%s' from host '%s'", text(a[0]),
                text(a[1]));
  return CVPLUGIN_OK;
}

int sshd_login_attempts_threshold_hook(const uintptr_t *a, uintptr_t *) {
  if (!a) return CVPLUGIN_NULL_ARG;
  // Takes {limit, user} and, unlike the login-failure limit above, no address.
  logging_event(kPri, "SSHD_LOGIN_ATTEMPTS_THRESHOLD", errmsg_sshd_hooks_tags[1],
                "SSHD_LOGIN_ATTEMPTS_THRESHOLD: Threshold for unsuccessful authentication "
                "attempts (%d) reached by user '%s'",
                num(a[0]), text(a[1]));
  return CVPLUGIN_OK;
}

int login_lock_attempts_update_hook(const uintptr_t *a, uintptr_t *r) {
  // This call both reads a word and stores a result, so it needs both pointers; the hooks below
  // check just the one they use.
  if (!a || !r) return CVPLUGIN_NULL_ARG;
  *r = word(login_lock_attempts_update(a[0]));
  return CVPLUGIN_OK;
}

int login_lock_is_secure_tty_hook(const uintptr_t *, uintptr_t *r) {
  if (!r) return CVPLUGIN_NULL_ARG;
  *r = word(login_lock_is_secure_tty());
  return CVPLUGIN_OK;
}

int login_lock_add_hook(const uintptr_t *a, uintptr_t *) {
  if (!a) return CVPLUGIN_NULL_ARG;
  // The two words are passed on unconverted, and there is no result to store.
  login_lock_add(a[0], a[1]);
  return CVPLUGIN_OK;
}

int delete_env_file_hook(const uintptr_t *, uintptr_t *) {
  // Uses neither array, so null pointers are accepted and the hook reports success whatever the
  // call did.
  delete_env_file();
  return CVPLUGIN_OK;
}

int delete_perm_file_hook(const uintptr_t *, uintptr_t *) {
  delete_perm_file();
  return CVPLUGIN_OK;
}

int fips_level_hook(const uintptr_t *, uintptr_t *r) {
  if (!r) return CVPLUGIN_NULL_ARG;
  *r = word(fips_level());
  return CVPLUGIN_OK;
}

// The logging front end hands its tag, attribute names and arguments over;
// its context word is the event's extra text (none from logging_event).
void to_event_client(int pri, const char *tag, void *ctx, const char *const *attrs, const char *fmt,
                     va_list ap) {
  // The argument list is handed on unread: a va_list that had been walked here could not be used
  // again by the callee.
  event_send_vsyslog(pri, tag, static_cast<const char *>(ctx), attrs, fmt, ap);
}

} // namespace

extern "C" int cvplugins_register(void) {
  // Done before the event client is opened and the mode is set, so the forwarding function is in
  // place by the time a hook can log.
  logging_register_logfunc(to_event_client);
  event_open("sshd", LOG_NDELAY, 38); // 38 is no facility: LOG_USER stays
  logging_set_mode(LOGGING_SYSLOG);
// Builds both names by pasting: an entry with hook login_lock_add needs a function
// login_lock_add_hook above. A hook that is missing from the list is never registered, and the
// results of the registrations are not looked at.
#define CVPLUGIN_REGISTER(reg, hook) libquarn_plugin_##reg##_register(hook##_hook);
  VRFSHIMD_REGISTRATIONS(CVPLUGIN_REGISTER)
#undef CVPLUGIN_REGISTER
  return 0;
}
