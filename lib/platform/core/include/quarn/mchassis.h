/* Chassis core: chassis id and LCC numbering, presence, system domains,
 * FPC slot mapping and virtual-chassis predicates. */
#ifndef QUARN_MCHASSIS_H
#define QUARN_MCHASSIS_H

#include <stdint.h>

#include <quarn/tnp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCHASSIS_CID_NONE 63
#define MCHASSIS_MCLUSTER_CONTEXT_SIZE 14

/* The kernel's 14-byte multichassis-cluster record, decoded. */
typedef struct mcluster_context {
  uint8_t in_force;       /* byte 0 */
  uint8_t protocol_mode;  /* byte 2: 1 master, 2 backup */
  uint8_t primary_node;   /* byte 3: primary node id + 1 */
  uint8_t nodes;          /* byte 5 */
  uint8_t slots_per_node; /* byte 6 */
  uint32_t node_presence; /* bytes 9-12 */
  uint8_t raw[MCHASSIS_MCLUSTER_CONTEXT_SIZE];
} mcluster_context_t;

/* Reads "hw.re.mcluster_context" into ctx; on failure ctx is zero but for a
 * node count of 1 and -1 is returned. */
int mchassis_get_mcluster_context(mcluster_context_t *ctx);

/* Kernel values. */
int mchassis_get_local_member_id(void);
int mchassis_get_sd_root_domain_id(void);
unsigned int mchassis_vm_mode(void);
int mchassis_other_re_present(void);
int mchassis_get_ore_slot(void);
int mchassis_get_re_slot(void);
int mchassis_get_router_max_lcc_slots(void);
unsigned int mchassis_get_router_max_fpc_slots(void);
int mchassis_is_virtual_chassis_large(uint32_t *max_members);
uint32_t mchassis_get_vc_member_product_model(int member);
int mchassis_vc_member_is_external_re(int member);
int mchassis_is_zyk_vc_capable(void);
int mchassis_is_zyk_modular_chassis(void);

/* Chassis id and LCC numbering. */
unsigned int mchassis_get_chassis_id(void);
int mchassis_is_single_by_cid(void);
int mchassis_is_single(void);
int mchassis_lcc_slot_num_min(void);
int mchassis_lcc_slot_num_max(void);
int mchassis_lcc_slot_num_is_valid(int slot);
unsigned int mchassis_lcc_cid_min(void);
unsigned int mchassis_lcc_cid_max(void);
int mchassis_lcc_cid_is_valid(unsigned int cid);
int mchassis_is_lcc(void);
int mchassis_lcc_cid_to_lcc_slot_num(unsigned int cid);
unsigned int mchassis_lcc_slot_num_to_lcc_cid(int slot);
int mchassis_get_lcc_number(void);
int mchassis_cluster_node_id(void);
int mchassis_cluster_primary_node_id(void);

/* Presence of chassis and routing engines. RE states: 2 master, 3 present,
 * 0 absent. */
int mchassis_lcc_is_present(int slot);
int mchassis_lcc_both_res_are_present(int slot);
int mchassis_get_lcc_presence_mask(void);
void mchassis_lcc_get_re_state(int slot, int *re0_state, int *re1_state);
int mchassis_reset_lcc_presence(void);
int mchassis_set_lcc_presence(int present, int slot);

/* System domains. */
int mchassis_sd_get_mode_sysctl(void);
int mchassis_is_psd(void);
int mchassis_is_rsd(void);
int mchassis_is_system_domain(void);
int mchassis_is_rsd_or_standalone_chassis(void);
int mchassis_get_local_psd_id(void);
int mchassis_psd_is_present(int psd);
int mchassis_rsd_is_present(void);

/* Chassis kinds. */
int mchassis_is_scc(void);
int mchassis_is_sce(void);
int mchassis_is_switch_chassis(void);
int mchassis_is_lcc_master(void);
int mchassis_is_scc_or_lcc(void);
int mchassis_get_max_sfb_slots(void);
int mchassis_get_max_cb_slots(void);

/* FPC slot numbering. The mappings answer -1 (chassis id 63 for
 * mchassis_get_cid_from_fpc) when there are no slots per LCC or node. */
extern unsigned int (*mchassis_get_max_fpc_slots_per_lcc_hook)(void);
unsigned int mchassis_get_max_fpc_slots_per_lcc(void);
unsigned int mchassis_get_cid_from_fpc(int slot);
int mchassis_scc_fpc_slot_to_lcc_fpc_slot(int slot, int *lcc, int *local_slot);
int mchassis_lcc_fpc_slot_to_scc_fpc_slot(int lcc, int local_slot);
int mchassis_global_fpc_slot_to_local_fpc_slot(int slot, int *chassis, int *local_slot);
int mchassis_local_fpc_slot_to_global_fpc_slot(int chassis, int local_slot);

/* Virtual chassis. */
int mchassis_is_virtual_chassis(void);
int mchassis_is_virtual_chassis_mixed_mode(void);
int mchassis_is_vc_master(void);
int mchassis_are_vc_members_fpcs(void);

/* Root of a multi-node fabric system. */
extern int mchassis_vdcf_root_bsd;
void set_vdcf_root_bsd(int value);
int mchassis_is_vdcf_root(void);

/* Service units of one platform. */
int mchassis_is_service_unit(void);
int mchassis_get_service_unit_id(void);
tnp_addr_t mchassis_service_unit0_tnp_addr(tnp_addr_t addr);
int mchassis_get_service_unit_pfes_per_fpc(void);

#ifdef __cplusplus
}
#endif
#endif
