/* Mastership, replication state and graceful-switchover readiness. */
#ifndef QUARN_MCONTROL_H
#define QUARN_MCONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "hw.re.mastership" values. */
#define MCONTROL_BACKUP 0
/* These numbers must not be mixed with the protocol_mode byte of mcluster_context_t: master is 1
   in both, but backup is 0 here and 2 there. */
#define MCONTROL_MASTER 1
/* A third value beside backup and master, so "not backup" is not the same as "master" when code
   tests the state. */
#define MCONTROL_FPC 2

/* The RE capability record. */
typedef struct mcontrol_re_cap {
  /* Three 32-bit words in a row, 12 bytes with no padding between them. */
  uint32_t protocol_mode;
  uint32_t linecard_mode;
  uint32_t is_master;
} mcontrol_re_cap_t;

/* The state comes back through the pointer because 0 is a real state (backup) and could not be
   told from a status if both shared the return value. */
int mcontrol_re_get_state(int *state);
int mcontrol_re_set_master(void);
int mcontrol_re_set_backup(void);
int mcontrol_re_is_master(void);
int mcontrol_re_is_backup(void);
int mcontrol_is_fpc(void);
int mcontrol_re_set_keepalive_sysctl(int value);
int mcontrol_get_re_role(void);
int mcontrol_re_is_mastership_timedout(void);
int mcontrol_re_is_master_reboot_required(void);
int mcontrol_re_is_master_reboot_pending(void);
int is_local_switchover_slave(void);
int is_switchover_slave(void);

int mcontrol_is_global_chassis(void);
int mcontrol_is_switch_chassis(void);
int mcontrol_re_is_local_master(void);
int is_multichassis_lcc_master(void);
int mcontrol_re_is_global_master(void);
int mcontrol_get_protocol_mode(void);
int mcontrol_get_linecard_mode(void);
/* Returns nothing, so a caller gets no sign of a failed read from the call itself. */
void mcontrol_get_re_cap(mcontrol_re_cap_t *cap);

/* Replication: state and error values 0..3 under the given sysctl names. */
int repl_is_configured(const char *state_name);
int repl_is_ready(const char *state_name);
int repl_get_state(const char *state_name, int *state);
int repl_set_state(const char *state_name, int state);
/* Takes the name of the error sysctl, which is a different argument from the state name used by
   repl_get_state; the two values are addressed separately. */
int repl_get_error(const char *error_name, int *error);
int repl_set_error(const char *error_name, int error);

/* The three groups from here on offer the same six operations as the repl_ calls but take no
   sysctl name, so a caller chooses the replication kind by the function it calls. */
int local_failover_is_configured(void);
int local_failover_is_ready(void);
int local_failover_get_state(int *state);
int local_failover_set_state(int state);
int local_failover_get_error(int *error);
int local_failover_set_error(int error);
int multichassis_is_configured(void);
int multichassis_is_ready(void);
int multichassis_get_state(int *state);
int multichassis_set_state(int state);
int multichassis_get_error(int *error);
int multichassis_set_error(int error);
int failover_is_configured(void);
int failover_is_ready(void);
int failover_get_state(int *state);
int failover_set_state(int state);
int failover_get_error(int *error);
int failover_set_error(int error);

int failover_is_local_slave_peer_gres_ready(void);
int failover_set_local_slave_ready_status(int value);
int failover_is_slave_peer_gres_ready(void);
int failover_set_slave_ready_status(int value);
int failover_slave_peer_cleanup_complete(void);
int failover_set_slave_completed_cleanup(int value);

int mcontrol_re_is_failover_ready(void);
int mcontrol_re_is_slave_peer_state_sync_ok(void);
int mcontrol_re_is_slave_peer_gres_ready(void);
int mcontrol_re_is_pfes_gres_ready(void);
int mcontrol_re_is_gres_ready(void);

/* Parses pairs of hex digits, each optionally followed by '.' or ':', into
 * exactly 6 bytes; 0 on success, EINVAL otherwise. */
int mcontrol_parse_hwaddr(const char *text, uint8_t hwaddr[6]);
/* An array parameter is really a pointer, so the 6 is not enforced by the compiler; the caller
   must supply at least 6 bytes. */
int get_other_re_fxp0_hwaddr(uint8_t hwaddr[6]);

#ifdef __cplusplus
}
#endif
#endif
