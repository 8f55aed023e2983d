/* Node-virtualisation chassis: the kernel's 312-byte chassis capability
 * record, topology and roles, GNF values and device-manager files. */
#ifndef QUARN_NMCHASSIS_H
#define QUARN_NMCHASSIS_H

#include <stddef.h>
#include <stdint.h>

#include <quarn/tnp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The highest named field is the 4-byte word at offset 308, and 308 + 4 = 312, so a word added
   after it would need a larger record. */
#define NMCHASSIS_CAPS_SIZE 312

/* Byte offsets of the record's fields (32-bit words in host order). */
#define NMCAPS_PROTOCOL_GROUP 0
#define NMCAPS_CHASSIS_ROLE 4
/* This byte and the next one share the word at offset 8. Reading either as a 32-bit word would mix
   both ids with bytes 10 and 11. */
#define NMCAPS_CLUSTER_ID 8     /* 1 byte */
#define NMCAPS_EXT_CLUSTER_ID 9 /* 1 byte */
#define NMCAPS_MAX_FPC_SLOT 12
/* The next named offset is 212, so code using these macros has no name for the bytes between this
   word and that one. */
#define NMCAPS_FPC_SLOTS 16
#define NMCAPS_FLAGS 212
/* Read a single byte here; a 32-bit read at 216 would also take in bytes 217 to 219. */
#define NMCAPS_RE_PROTOCOL_MODE 216 /* 1 byte */
/* Covers bytes 220 to 227. Since 220 is not a multiple of 8, the value should be copied out with
   memcpy rather than read through a uint64_t pointer. */
#define NMCAPS_PRESENCE_MASK 220    /* 8 bytes */
#define NMCAPS_FIRST_CHASSIS_ID 228
#define NMCAPS_NUM_CHASSIS 232
#define NMCAPS_LOCAL_CHASSIS_ID 236
#define NMCAPS_SD_FLAGS 256
#define NMCAPS_MAX_DEST 260
#define NMCAPS_PWR_OVERSHOOT 264
#define NMCAPS_SD_MODE 304
/* The last word of the record, bytes 308 to 311. */
#define NMCAPS_LOCAL_PSD_ID 308

/* The bits run against the subgroup numbers: subgroup 1 is 0x8 and subgroup 2 is 0x4. Shifting 0x4
   left by the number minus one would therefore give the wrong bit for both. */
#define NMCAPS_FLAG_SUBGROUP1 0x8
#define NMCAPS_FLAG_SUBGROUP2 0x4
#define NMCAPS_SD_VALID 0x1

/* Protocol groups, chassis roles, RE protocol modes. */
#define NMCHASSIS_GROUP_NONE 0
/* Group numbers have gaps: 1 and 4 have no macro here, so a switch over the group needs a default
   branch. */
#define NMCHASSIS_GROUP_QUILLON 2
#define NMCHASSIS_GROUP_CLUSTER 3
#define NMCHASSIS_GROUP_MC_VC 5
#define NMCHASSIS_GROUP_VKR 6
/* Roles start at 1, so a record filled with zeros matches none of the three. */
#define NMCHASSIS_ROLE_SCC 1
#define NMCHASSIS_ROLE_SFC 2
#define NMCHASSIS_ROLE_LCC 3

/* A plain byte array has alignment 1, so a field should be copied out by its offset with memcpy;
   casting the address to a word pointer can break alignment and aliasing rules. */
typedef struct nmchassis_caps {
  uint8_t bytes[NMCHASSIS_CAPS_SIZE];
} nmchassis_caps_t;

extern nmchassis_caps_t nmchassis_caps;
/* A separate, modifiable pointer: code that reads through it follows whichever record it points to
   at that moment, while code that names nmchassis_caps uses that one object. */
extern nmchassis_caps_t *nmchassis_cap_p;

/* Record management. */
int nmchassis_setup_capabilities(void);
void nmchassis_default_capabilities_setup(void);
/* The source record is const, so the call takes its data from the caller's record without changing
   it through this pointer. */
int nmchassis_update_capabilities(const nmchassis_caps_t *caps);
int nmchassis_set_vc_member_id(int member_id);
int nmchassis_set_protocol_group(int group);
int nmchassis_set_protocol_subgroup(int subgroup);

/* Record readers. */
int nmchassis_get_protocol_group(void);
int nmchassis_get_protocol_subgroup(void);
int nmchassis_is_mc_virtual_chassis(void);
/* mchassis_lcc_both_res_are_present relies on this answer to choose the presence bit for a slot:
   the slot number itself when true, the slot plus one when false. */
int nmchassis_is_mc_switch_virtual_chassis(void);
int nmchassis_is_mc_router_virtual_chassis(void);
int nmchassis_is_mc_switch_vc(void);
int nmchassis_is_mc_router_vc(void);
int nmchassis_is_protocol_group1(void);
int nmchassis_cluster_is_enabled(void);
int nmchassis_is_quillon(void);
int nmchassis_is_vkr(void);
int nmchassis_is_vkr_sfc(void);
int nmchassis_is_vkr_lcc(void);
int nmchassis_is_lcc_mc_group_none(void);
int nmchassis_is_lcc(void);
/* mchassis_is_switch_chassis combines this with its own product test, so a true answer here also
   keeps mchassis_is_lcc_master at 0. */
int nmchassis_is_sfc(void);
int nmchassis_is_scc(void);
int nmchassis_is_switch_chassis(void);
int nmchassis_is_re_protocol_blank(void);
int nmchassis_is_re_protocol_master(void);
int nmchassis_is_re_protocol_backup(void);
int nmchassis_is_re_protocol_lcc(void);
int nmchassis_get_re_protocol_mode(void);
/* No size is passed for buf, so its capacity is the caller's responsibility. */
int nmchassis_re_protocol_mode_name(int mode, char *buf);
int nmchassis_is_ch_pwr_overshoot(void);
int nmchassis_get_max_chassis(void);
unsigned int nmchassis_get_router_max_fpc_slots(void);
unsigned int nmchassis_get_max_fpc_slot(void);
unsigned int nmchassis_get_max_lcc(void);
unsigned int nmchassis_get_max_dest(void);
unsigned int nmchassis_get_max_chassis_id(void);
unsigned int nmchassis_get_max_logical_fpc_slots_per_chassis(void);
unsigned int nmchassis_get_max_global_fpc_slot(void);
/* mchassis_cluster_node_id subtracts 1 from this value, so chassis id 1 is cluster node 0 and
   chassis id 0 becomes -1. */
unsigned int nmchassis_get_local_chassis_id(void);
unsigned int nmchassis_get_local_chassis_slot_number(void);
unsigned int nmchassis_get_vc_member_id(void);
/* The mask has 64 bits, so test it with a 64-bit constant; shifting a plain int 1 by 32 or more is
   undefined. */
uint64_t nmchassis_get_chassis_presence_mask(void);
unsigned int nmchassis_get_cluster_id(void);
unsigned int nmchassis_get_ext_cluster_id(void);
const char *nmchassis_get_cluster_tnp_name(int node);

/* Chassis ids and TNP addresses. */
unsigned int nmchassis_logical_id_to_chassis_id(unsigned int id);
unsigned int nmchassis_chassis_id_to_logical_id(unsigned int id);
tnp_addr_t nmchassis_make_chassis_tnp_addr(unsigned int cid, unsigned int node);
tnp_addr_t nmchassis_make_primary_tnp_addr(unsigned int node);
tnp_addr_t nmchassis_make_local_tnp_addr(unsigned int node);

/* FPC slot numbering (-1 for a slot out of range). */
int nmchassis_global_fpc_slot_to_chassis_id(int slot);
int nmchassis_global_fpc_slot_to_chassis_slot(int slot);
int nmchassis_global_fpc_slot_to_local_fpc_slot(int slot);
int nmchassis_global_fpc_slot_to_chassis_info(int slot, int *chassis_slot, int *local_slot);
int nmchassis_is_local_fpc_slot(int slot);
int nmchassis_local_fpc_slot_to_global_fpc_slot(int local_slot, int chassis_slot);
int nmchassis_is_chassis_slot_number_valid(int kind, int number);
unsigned int nmchassis_chassis_slot_number_to_chassis_id(int kind, int number);

/* System domains, topology and roles. */
int nmchassis_get_sd_mode(void);
int nmchassis_is_system_domain(void);
int nmchassis_is_rsd(void);
int nmchassis_is_psd(void);
int nmchassis_get_local_psd_id(void);
int nmchassis_rsd_is_present(void);
int nmchassis_psd_is_present(int psd);
int nmchassis_ui_is_primary_chassis(void);
int nmchassis_ui_is_secondary_chassis(void);
unsigned int nmchassis_get_chassis_id(void);
int nmchassis_is_single_by_cid(void);
int nmchassis_is_sce(void);
int nmchassis_is_single(void);
int nmchassis_is_rsd_or_standalone_chassis(void);
int nmchassis_is_rsd_or_standalone_chassis_or_psd(void);
/* mchassis_get_max_fpc_slots_per_lcc accepts this as one of three grounds for dividing slots among
   chassis, beside being a switch chassis or an LCC. */
int nmchassis_is_virtual_chassis(void);
int nmchassis_get_local_member_id(void);
int nmchassis_is_vc_master(void);
int nmchassis_is_vc_backup(void);
int nmchassis_is_generic_protocol_master(void);
int nmchassis_is_generic_protocol_backup(void);
int nmchassis_is_vc_or_single_re_protocol_master(void);
int nmchassis_is_vc_or_single_re_protocol_backup(void);
int nmchassis_ui_is_switch_chassis_master(void);
int nmchassis_ui_lcc_is_present(int slot);
int nmchassis_is_single_member_vc(void);
int nmchassis_get_sd_root_domain_id(void);
int nmchassis_is_tissu_enabled(void);

/* Guest network functions (ids 1..10). */
int nmchassis_set_gnf_af_capable_fpc_mask(uint32_t low, uint32_t high);
int nmchassis_set_gnf_af_capable_fpc_slot(int slot, int on);
int nmchassis_set_gnf_fpc_mask(int gnf_id, uint32_t low, uint32_t high);
/* The caller supplies two 32-bit words; the array size in the parameter is not checked. */
int nmchassis_get_gnf_fpc_mask(int gnf_id, uint32_t mask[2]);
/* Writes through a byte pointer, which is wide enough for ids 1 to 10. Passing the address of an
   int through a cast would leave its other bytes unset. */
int nmchassis_get_bsys_fpc_gnf_id(int slot, uint8_t *gnf_id);
int nmchassis_set_gnf_config_mask(uint32_t mask);
int nmchassis_set_gnf_config_status(int gnf_id, int configured);
int nmchassis_is_gnf_configured(int gnf_id);

/* Device-manager files. */
#define NMCHASSIS_CVDM_ATTR_FILE "/var/third-party/cfg/cvdm/platform_attributes.conf"
#define NMCHASSIS_CVDM_INTF_FILE "/var/third-party/cfg/cvdm/platform_interface.conf"
#define NMCHASSIS_HOSTS_FILE "/etc/hosts"
/* The path is an argument, so the same reader can be used on a file other than the ones named by
   the macros above. */
int nmchassis_get_platform_attr(const char *path, const char *key, char *buf, size_t size);
int nmchassis_write_platform_attr(const char *path, const char *key, const char *value);
/* mchassis_is_virtual_chassis consults this for products in the switching set: a true answer there
   makes the result depend on hw.vc.enabled instead of being 1 outright. */
int nmchassis_is_node_virt_platform(void);
int nmchassis_get_node_virt_slot(void);
int nmchassis_get_hosts_address(const char *path, const char *name, char *buf, size_t size);
uint32_t nmchassis_get_node_virt_address(const char *name, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
