/* Named accessors over the kernel's routing-engine identity and redundancy
 * values, and three platform predicates built on them. */
#ifndef QUARN_CRV_SYSCTL_H
#define QUARN_CRV_SYSCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Integer getters: X(function, sysctl name, reading). The reading is the
 * value (VALUE), or whether it is 1 or 2, 1, 2 (IN12, IS1, IS2); a failed
 * read reads as 0. */
#define CRV_SYSCTL_GETTERS(X)                                                                      \
  X(crv_sysctl_virtual_platform, "hw.re.prod_is_virt", VALUE)                                      \
  X(crv_sysctl_cvsr_enabled, "net.cvsr.enable", VALUE)                                             \
  X(crv_sysctl_cvsr_synced, "net.cvsr.synced", VALUE)                                              \
  X(crv_sysctl_cvsr_active, "net.cvsr.active", VALUE)                                              \
  X(crv_sysctl_backup_re_switchover_ready, "net.pfe.slave_re_switchover_ready", VALUE)             \
  X(crv_sysctl_tissu_in_progress, "hw.re.tissu", IN12)                                             \
  X(crv_sysctl_tissu_master, "hw.re.tissu", IS1)                                                   \
  X(crv_sysctl_tissu_backup, "hw.re.tissu", IS2)                                                   \
  X(crv_sysctl_get_tissu, "hw.re.tissu", VALUE)                                                    \
  X(crv_sysctl_get_issu_error, "hw.re.issu_error", VALUE)                                          \
  X(crv_sysctl_get_cvsrpd_error, "hw.re.mcluster_cvsrpd_error", VALUE)                             \
  X(crv_sysctl_get_scu_state, "hw.re.scu_state", VALUE)                                            \
  X(crv_sysctl_get_scu_disable_tcp_syn, "hw.re.scu_disable_tcp_syn", VALUE)

/* Integer setters: X(function, parameter type, sysctl name, lowest, highest).
 * A value outside [lowest, highest] answers 22 without reaching the kernel;
 * otherwise the kernel's result (0, or -1 with errno). */
#define CRV_SYSCTL_SETTERS(X)                                                                      \
  X(crv_sysctl_set_tnp_reassemble_reorder, int, "net.tnp.tnp_reassemble_reorder", INT32_MIN,       \
    INT32_MAX)                                                                                     \
  X(crv_sysctl_set_tissu, int, "hw.re.tissu", INT32_MIN, INT32_MAX)                                \
  X(crv_sysctl_set_issu_reconnect, int, "hw.re.issu_reconnect", 0, INT32_MAX)                      \
  X(crv_sysctl_set_issu_error, int, "hw.re.issu_error", 0, INT32_MAX)                              \
  X(crv_sysctl_set_issu_state, unsigned int, "hw.re.issu_state", 0, 239)                           \
  X(crv_sysctl_set_cvsrpd_error, unsigned int, "hw.re.mcluster_cvsrpd_error", 0, 3)                \
  X(crv_sysctl_set_scu_state, int, "hw.re.scu_state", INT32_MIN, INT32_MAX)                        \
  X(crv_sysctl_set_scu_disable_tcp_syn, int, "hw.re.scu_disable_tcp_syn", INT32_MIN, INT32_MAX)

/* Getters and setters of the cvsr feature that answer 0 or the errno value:
 * X(getter, setter, sysctl name). The getter sets its output to 0 first. */
#define CRV_SYSCTL_CVSR_VALUES(X)                                                                  \
  X(crv_sysctl_cvsr_auto_ka_state_get, crv_sysctl_cvsr_auto_ka, "net.cvsr.auto_ka_after_merge")    \
  X(crv_sysctl_cvsr_auto_ka_max_period_get, crv_sysctl_cvsr_auto_ka_max_period,                    \
    "net.cvsr.auto_merge_ka_period")

/* Interface-name getters: X(function, sysctl name, small-buffer policy).
 * KEEP leaves a buffer that is too small untouched and answers 0; CUT copies
 * truncated and answers 0. The control-plane pair is the separate
 * crv_sysctl_get_re_cplane_ifd_name. */
#define CRV_SYSCTL_IFNAMES(X)                                                                      \
  X(crv_sysctl_get_re_mgmt_if_name, "hw.re.mgmt_ifd_name", KEEP)                                   \
  X(crv_sysctl_get_host_cplane_if_name, "hw.re.host_bme_ifd_name", CUT)                            \
  X(crv_sysctl_get_virt_cplane_if_name, "hw.re.virt_bme_ifd_name", CUT)

#define CRV_SYSCTL_DECL_GET(fn, name, how) int fn(void);
#define CRV_SYSCTL_DECL_SET(fn, type, name, lo, hi) int fn(type value);
#define CRV_SYSCTL_DECL_CVSR(get, set, name)                                                       \
  int get(unsigned int *out);                                                                      \
  int set(unsigned int value);
#define CRV_SYSCTL_DECL_IFNAME(fn, name, how) int fn(char *buf, size_t *len);
CRV_SYSCTL_GETTERS(CRV_SYSCTL_DECL_GET)
CRV_SYSCTL_SETTERS(CRV_SYSCTL_DECL_SET)
CRV_SYSCTL_CVSR_VALUES(CRV_SYSCTL_DECL_CVSR)
CRV_SYSCTL_IFNAMES(CRV_SYSCTL_DECL_IFNAME)

#define CRV_SYSCTL_IFNAME_MAX 60
#define CRV_SYSCTL_KA_RECORD_SIZE 128
#define CRV_SYSCTL_KA_PAYLOAD_MAX 100
#define CRV_SYSCTL_KA_NAME_MAX 19

/* 1 on a protected system domain. */
int crv_sysctl_gnf(void);
/* This engine's slot (cached once 0 or more); -1 when unknown. */
int crv_sysctl_get_re_slotid(void);
/* The virtual-chassis member id, or -1; never cached. */
int crv_sysctl_get_vc_member_id(void);
/* 0 with the three units stored (cached once all three were read); -1. */
int crv_sysctl_get_virt_cplane_if_units(unsigned int *local, unsigned int *iri2,
                                        unsigned int *global);
/* Outputs: word 2 > 0, word 2 > 1, word 2 == 2, word 1, word 0. */
int crv_sysctl_cvsr_auto_ka_status_get(int *gt0, int *gt1, int *eq2, int *word1, int *word0);
/* Writes the 128-byte keep-alive registration record. */
int crv_sysctl_cvsr_ka_fmt(const char *name, size_t name_len, int16_t protocol, const void *payload,
                           size_t payload_len);
int crv_sysctl_set_live_core(const char *name);
/* which 0: towards the forwarding engine, 1: towards the other engine. */
int crv_sysctl_get_re_cplane_ifd_name(char *buf, size_t *len, unsigned int which);

int crv_chassis_is_zyk_modular(void);
int crv_is_ifname_mgmt_intf(const char *ifname);
int crv_l2ng_capable(void);

#ifdef __cplusplus
}
#endif
#endif
