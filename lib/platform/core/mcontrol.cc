/*
 * Reports which role this RE holds and whether a switchover can go ahead, mostly by reading kernel
 * sysctls afresh on each call. The basic role comes from hw.re.mastership; the multichassis
 * functions combine it with the chassis type to separate protocol roles from line-card roles.
 * Replication state and errors go through shared helpers that take a sysctl name. The GRES checks
 * at the end combine role, replication and peer state into one verdict and log the reason for a
 * refusal.
 */
#include "quarn/mcontrol.h"

#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat_internal.h"
#include "quarn/mchassis.h"
#include "quarn/nmchassis.h"
#include "quarn/plat_const.h"
#include "quarn/plat_syslog.h"
#include "quarn/product.h"
#include "quarn/tnp.h"

using quarn::plat::sysctl_int;
using quarn::plat::sysctl_int_or;
using quarn::plat::sysctl_set_int;

namespace {

// Holds the error text built by mcontrol_re_is_slave_peer_state_sync_ok and is overwritten
// whenever that finds errors. All eight labels together take 115 characters, so a new label must
// fit in what remains of the 128.
char sync_errors[128];

// -1 means the sysctl couldn't be read, which keeps it apart from the 1 and 0 that the master and
// backup setters write.
int mastership() {
  return sysctl_int_or("hw.re.mastership", -1);
}

// The pair of sysctl names behind one type of replication, one for its state and one for its last
// error.
struct Kind {
  const char *state;
  const char *error;
};
constexpr Kind kLocal{"hw.re.local_failover", "hw.re.local_failover_error"};
constexpr Kind kMulti{"hw.re.multichassis", "hw.re.multichassis_error"};
constexpr Kind kFailover{"hw.re.failover", "hw.re.failover_error"};

// 0 stands for no product information and matches neither of the ids tested below.
int running_pid_or_0() {
  product_info_t *r = product_info_data();
  return r ? r->product_id : 0;
}

} // namespace

// Mastership.
extern "C" int mcontrol_re_get_state(int *state) {
  if (!state) return -1;
  int32_t v = 0;
  size_t len = sizeof v;
  int rc = sysctlbyname("hw.re.mastership", &v, &len, nullptr, 0);
  if (rc == 0) *state = v;
  return rc;
}
extern "C" int mcontrol_re_set_master(void) {
  return sysctl_set_int("hw.re.mastership", 1);
}
extern "C" int mcontrol_re_set_backup(void) {
  return sysctl_set_int("hw.re.mastership", 0);
}
extern "C" int mcontrol_re_is_master(void) {
  return mastership() == MCONTROL_MASTER;
}
extern "C" int mcontrol_re_is_backup(void) {
  return mastership() == MCONTROL_BACKUP;
}
extern "C" int mcontrol_is_fpc(void) {
  return mastership() == MCONTROL_FPC;
}
extern "C" int mcontrol_re_set_keepalive_sysctl(int value) {
  return sysctl_set_int("hw.re.mastership_keepalive", value);
}
extern "C" int mcontrol_get_re_role(void) {
  return sysctl_int_or("hw.re.role", 0);
}
// Reading consumes the event: a value of 1 is reported once and reset to 0.
// mcontrol_re_is_master_reboot_pending reads the same sysctl without clearing it, so ask that
// first if both answers are needed.
extern "C" int mcontrol_re_is_mastership_timedout(void) {
  if (sysctl_int_or("hw.re.mastership_lost", 0) != 1) return 0;
  sysctl_set_int("hw.re.mastership_lost", 0);
  return 1;
}
extern "C" int mcontrol_re_is_master_reboot_required(void) {
  // A missing sysctl is treated like state 240. With any state other than 0 or 240, no reboot is
  // required.
  int issu = sysctl_int_or("hw.re.issu_state", 240);
  if (issu != 0 && issu != 240) return 0;
  return router_enhanced_bbe_support() == 1 || nmchassis_is_mc_router_virtual_chassis();
}
extern "C" int mcontrol_re_is_master_reboot_pending(void) {
  return sysctl_int_or("hw.re.mastership_lost", 0) != 0 && mcontrol_re_is_master_reboot_required();
}
// The local_failover, multichassis and failover functions have no written-out bodies;
// QUARN_REPL_KIND generates them further down.
extern "C" int is_local_switchover_slave(void) {
  return mcontrol_re_is_backup() && local_failover_is_ready();
}
extern "C" int is_switchover_slave(void) {
  return mcontrol_re_is_backup() && failover_is_ready();
}

// Multichassis roles.
extern "C" int mcontrol_is_global_chassis(void) {
  // Only the low byte of the id counts, so 0x100 is a global chassis just as 0 is. Otherwise the
  // product id decides.
  if ((tnp_get_cid() & 0xff) == 0) return 1;
  int p = running_pid_or_0();
  return p == 10 || p == 49;
}
extern "C" int mcontrol_is_switch_chassis(void) {
  int p = running_pid_or_0();
  return p == 10 || p == 49;
}
// Master of a line-card chassis only. A virtual chassis must say it is an LCC, while elsewhere not
// being the global chassis is enough.
extern "C" int mcontrol_re_is_local_master(void) {
  if (nmchassis_is_mc_virtual_chassis()) {
    if (!nmchassis_is_lcc()) return 0;
  } else if (mcontrol_is_global_chassis()) {
    return 0;
  }
  return mcontrol_re_is_master();
}
extern "C" int is_multichassis_lcc_master(void) {
  return mcontrol_re_is_local_master() && multichassis_is_ready();
}
extern "C" int mcontrol_re_is_global_master(void) {
  if (nmchassis_is_mc_virtual_chassis()) {
    // Capabilities are set up before the protocol role is queried, here and in
    // mcontrol_get_protocol_mode; keep that order.
    nmchassis_setup_capabilities();
    return nmchassis_is_re_protocol_master();
  }
  return mcontrol_is_global_chassis() && mcontrol_re_is_master();
}
// Returns 1 for protocol master, 2 for backup and 0 for neither. The first source that applies
// wins: a cluster context in force, then the virtual chassis role, then plain mastership on a
// global chassis. In that last case anything but master is 2, including an unreadable mastership.
extern "C" int mcontrol_get_protocol_mode(void) {
  mcluster_context_t ctx;
  if (mchassis_get_mcluster_context(&ctx) == 0 && ctx.in_force)
    return ctx.protocol_mode == 1 ? 1 : ctx.protocol_mode == 2 ? 2 : 0;
  if (nmchassis_is_mc_virtual_chassis()) {
    nmchassis_setup_capabilities();
    if (nmchassis_is_re_protocol_master()) return 1;
    if (nmchassis_is_re_protocol_backup()) return 2;
    return 0;
  }
  if (!mcontrol_is_global_chassis()) return 0;
  return mcontrol_re_is_master() ? 1 : 2;
}
// Returns 4 for a line-card master, 8 for other line-card REs and 0 where the role doesn't apply.
// With no cluster context and no virtual chassis, exactly one of this and the protocol mode is
// nonzero: a master on chassis 3 gets 4 here and 0 there, unless its product id makes it global.
extern "C" int mcontrol_get_linecard_mode(void) {
  mcluster_context_t ctx;
  if (mchassis_get_mcluster_context(&ctx) == 0 && ctx.in_force) return 0;
  bool lcc = nmchassis_is_mc_virtual_chassis() ? nmchassis_is_lcc() : !mcontrol_is_global_chassis();
  if (!lcc) return 0;
  return mcontrol_re_is_master() ? 4 : 8;
}
extern "C" void mcontrol_get_re_cap(mcontrol_re_cap_t *cap) {
  if (!cap) return;
  cap->protocol_mode = (uint32_t)mcontrol_get_protocol_mode();
  cap->linecard_mode = (uint32_t)mcontrol_get_linecard_mode();
  // This is the bare RE mastership, so it can be 1 while protocol_mode is 0, as on a line-card
  // master.
  cap->is_master = (uint32_t)mcontrol_re_is_master();
}

// Replication.
extern "C" int repl_is_configured(const char *name) {
  int v;
  return name && sysctl_int(name, &v) && v > 1;
}
extern "C" int repl_is_ready(const char *name) {
  int v;
  return name && sysctl_int(name, &v) && (v == 1 || v == 3);
}
// Returns the sysctl result and writes *state only on success, so the caller's old value survives
// a failure.
extern "C" int repl_get_state(const char *name, int *state) {
  if (!name || !state) return -1;
  int32_t v = 0;
  size_t len = sizeof v;
  int rc = sysctlbyname(name, &v, &len, nullptr, 0);
  if (rc == 0) *state = v;
  return rc;
}
// Only states 0 to 3 are written; others are refused with -1 before the sysctl is touched.
extern "C" int repl_set_state(const char *name, int state) {
  if (!name || state < 0 || state >= 4) return -1;
  return sysctl_set_int(name, state);
}
extern "C" int repl_get_error(const char *name, int *error) {
  return repl_get_state(name, error);
}
extern "C" int repl_set_error(const char *name, int error) {
  if (!name || error < 0 || error > 3) return -1;
  return sysctl_set_int(name, error);
}

// Generates six C functions for a prefix. The first four use the state name and the last two the
// error name, so failover_get_error reads hw.re.failover_error while failover_is_ready reads
// hw.re.failover.
#define QUARN_REPL_KIND(prefix, kind)                                                              \
  extern "C" int prefix##_is_configured(void) {                                                    \
    return repl_is_configured(kind.state);                                                         \
  }                                                                                                \
  extern "C" int prefix##_is_ready(void) {                                                         \
    return repl_is_ready(kind.state);                                                              \
  }                                                                                                \
  extern "C" int prefix##_get_state(int *s) {                                                      \
    return repl_get_state(kind.state, s);                                                          \
  }                                                                                                \
  extern "C" int prefix##_set_state(int s) {                                                       \
    return repl_set_state(kind.state, s);                                                          \
  }                                                                                                \
  extern "C" int prefix##_get_error(int *e) {                                                      \
    return repl_get_error(kind.error, e);                                                          \
  }                                                                                                \
  extern "C" int prefix##_set_error(int e) {                                                       \
    return repl_set_error(kind.error, e);                                                          \
  }
QUARN_REPL_KIND(local_failover, kLocal)
QUARN_REPL_KIND(multichassis, kMulti)
QUARN_REPL_KIND(failover, kFailover)
#undef QUARN_REPL_KIND

// Backup-peer values.
extern "C" int failover_is_local_slave_peer_gres_ready(void) {
  return sysctl_int_or("hw.re.is_local_slave_peer_gres_ready", 0);
}
extern "C" int failover_set_local_slave_ready_status(int value) {
  return sysctl_set_int("hw.re.is_local_slave_peer_gres_ready", value);
}
extern "C" int failover_is_slave_peer_gres_ready(void) {
  return sysctl_int_or("hw.re.is_slave_peer_gres_ready", 0);
}
extern "C" int failover_set_slave_ready_status(int value) {
  return sysctl_set_int("hw.re.is_slave_peer_gres_ready", value);
}
extern "C" int failover_slave_peer_cleanup_complete(void) {
  return sysctl_int_or("hw.re.slave_peer_cleanup_complete", 0);
}
extern "C" int failover_set_slave_completed_cleanup(int value) {
  return sysctl_set_int("hw.re.slave_peer_cleanup_complete", value);
}

// GRES readiness.
extern "C" int mcontrol_re_is_failover_ready(void) {
  const char *name = nmchassis_is_mc_router_virtual_chassis() ? kLocal.state : kFailover.state;
  int state;
  if (!sysctl_int(name, &state)) {
    plat_syslog(LOG_ERR, "%s: replication get failed, type:%s, err:%s",
                "mcontrol_re_is_failover_ready", name, plat_strerror(errno));
    return 0;
  }
  if (state == 1 || state == 3) return 1;
  plat_syslog(LOG_ERR, "%s: replication not ready, type:%s, state:%d",
              "mcontrol_re_is_failover_ready", name, state);
  return 0;
}

extern "C" int mcontrol_re_is_slave_peer_state_sync_ok(void) {
  static const char *const kFn = "mcontrol_re_is_slave_peer_state_sync_ok";
  // Only a backup has this state to check; any other role passes at once. For a backup, an
  // unreadable value counts as failure.
  if (!mcontrol_re_is_backup()) return 1;
  int v;
  if (!sysctl_int("hw.re.tallyd_error", &v)) {
    plat_syslog(LOG_ERR, "%s: get failed, err:%d", kFn, errno);
    return 0;
  }
  if (v == 0) return 1;
  uint32_t e = (uint32_t)v;
  // The last label covers the three bits before it: 0x10002 gives version_mismatch,
  // replication_err and soft_mask_err. A bit with no label still fails the check, but the logged
  // list is then empty.
  snprintf(sync_errors, sizeof sync_errors, "%s%s%s%s%s%s%s%s", e & 0x1 ? "init_err " : "",
           e & 0x2 ? "version_mismatch " : "", e & 0x4 ? "reconnect_err " : "",
           e & 0x8 ? "reconnect1_err " : "", e & 0x10000 ? "replication_err " : "",
           e & 0x20000 ? "config_sync_err " : "", e & 0x40000 ? "connection_err " : "",
           e & 0x70000 ? "soft_mask_err" : "");
  plat_syslog(LOG_ERR, "%s: slave peer has errors %s", kFn, sync_errors);
  return 0;
}

extern "C" int mcontrol_re_is_slave_peer_gres_ready(void) {
  static const char *const kFn = "mcontrol_re_is_slave_peer_gres_ready";
  // The local value applies only to the master of a router virtual chassis; a backup there uses
  // the general one.
  const char *name = nmchassis_is_mc_router_virtual_chassis() && mcontrol_re_is_master()
                         ? "hw.re.is_local_slave_peer_gres_ready"
                         : "hw.re.is_slave_peer_gres_ready";
  int v;
  if (!sysctl_int(name, &v)) {
    plat_syslog(LOG_ERR, "%s: get failed, err:%d", kFn, errno);
    return 0;
  }
  if (v) return 1;
  plat_syslog(LOG_ERR, "%s: slave peer not ready", kFn);
  return 0;
}

extern "C" int mcontrol_re_is_pfes_gres_ready(void) {
  static const char *const kFn = "mcontrol_re_is_pfes_gres_ready";
  // The reverse of the peer sync check: only a master is tested, and other roles pass.
  if (!mcontrol_re_is_master()) return 1;
  int v;
  if (!sysctl_int("net.pfe.pfe_peers_state_synced", &v)) {
    plat_syslog(LOG_ERR, "%s: get failed, err:%d", kFn, errno);
    return 0;
  }
  if (v) return 1;
  plat_syslog(LOG_ERR, "%s: pfe peers not ready", kFn);
  return 0;
}

// Stops at the first failing check, so the log names one reason at a time. On a master the sync
// check passes unread, and on a backup the PFE check does.
extern "C" int mcontrol_re_is_gres_ready(void) {
  return mcontrol_re_is_failover_ready() && mcontrol_re_is_slave_peer_state_sync_ok() &&
         mcontrol_re_is_slave_peer_gres_ready() && mcontrol_re_is_pfes_gres_ready();
}

// Hardware address of the other RE's management interface.
extern "C" int mcontrol_parse_hwaddr(const char *text, uint8_t hwaddr[6]) {
  if (!text || !hwaddr) return EINVAL;
  auto hex = [](char c) {
    // Valid only for characters that passed isxdigit: 'F' is lowered to 'f' and gives 15.
    return isdigit((unsigned char)c) ? c - '0' : tolower((unsigned char)c) - 'a' + 10;
  };
  uint8_t out[6];
  int n = 0;
  const char *p = text;
  while (*p) {
    // An odd final digit is caught here, because the terminator after it isn't a hex digit;
    // nothing past the end is read.
    if (!isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1])) return EINVAL;
    // Must come before the store, or a seventh pair would be written past the end of out.
    if (n == 6) return EINVAL;
    // The first digit is the high half: "a1" is 10 << 4 | 1, or 161.
    out[n++] = (uint8_t)(hex(p[0]) << 4 | hex(p[1]));
    p += 2;
    if (*p == '.' || *p == ':') p++;
  }
  if (n != 6) return EINVAL;
  memcpy(hwaddr, out, 6);
  return 0;
}

// Returns 1 on success and 0 otherwise, the opposite of the parser. The buffer is left alone if
// failover isn't configured or the address is missing or empty.
extern "C" int get_other_re_fxp0_hwaddr(uint8_t hwaddr[6]) {
  if (!hwaddr || !failover_is_configured()) return 0;
  char text[24];
  if (!quarn::plat::sysctl_text("hw.ore.fxp0_hw_addr", text, sizeof text) || !text[0]) return 0;
  // From here on the old contents are gone, so text that doesn't parse leaves six zero bytes along
  // with the 0 result.
  memset(hwaddr, 0, 6);
  return mcontrol_parse_hwaddr(text, hwaddr) == 0;
}
