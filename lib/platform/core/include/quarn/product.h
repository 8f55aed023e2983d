/* Product table, the running device's row and the model predicates. */
#ifndef QUARN_PRODUCT_H
#define QUARN_PRODUCT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the product table. */
typedef struct product_info {
  uint16_t product_id; /* the platform's product number */
  uint16_t model_id;   /* the number the model predicates test */
  uint16_t series;     /* 1 or 2 */
  uint32_t product_line;
  uint32_t flags; /* PRODUCT_FLAG_PLATFORM_LIMITS */
  const char *first_name;
  const char *model_name; /* NULL ends the table */
  const char *model_name2;
  const char *description;
  uint32_t router_fpc_slots;
  uint32_t chassis_fpc_slots;
  uint32_t pics;
  uint32_t sfms;
  uint32_t pfes;
  uint32_t res;
  uint32_t chassis;
  uint32_t spmbs;
  uint32_t sibs;
  uint32_t pems;
  uint32_t count;
  const char *floppy;
} product_info_t;

/* The platform publishes its own limits and base model. */
#define PRODUCT_FLAG_PLATFORM_LIMITS 0x8

#define PRODUCT_INFO_TABLE_ROWS 231
#define PRODUCT_STRING_BUFFER_SIZE 29568
#define PRODUCT_ID_MAX 230
#define PRODUCT_LINE_COUNT 25

extern product_info_t product_info_table[PRODUCT_INFO_TABLE_ROWS];
extern char product_string_buffer[PRODUCT_STRING_BUFFER_SIZE];
/* The running row; NULL until product_info_data has run. */
extern product_info_t *product_infop;

product_info_t *product_info_data(void);
void product_init_names(void);
void product_info_fix(void);
void product_model_change_fix(void);
product_info_t *product_info_bymodel(int id);
int product_model_byname(const char *name);
const char *product_get_model_desc(int id);
const char *product_get_model_name(int id);
const char *product_get_product_line(int index);
const char *product_get_os_pline(int product_line);
const char *product_get_os(void);
int product_model_or_base_model(void);
const char *get_product_name(void);
const char *get_product_model_name(void);
const char *get_re_name(void);

/* Model predicates (0 or 1). */
int router_is_ktxsme(void);
int router_is_lseries(void);
int product_is_hyseries_ng(void);
int product_is_hyseries(void);
int product_is_ozseries_fixed_ng(void);
int product_is_ozseries_ng(void);
int product_is_ozseries(void);
int product_is_hyseries_standalone(void);
int product_is_hyseries_si(void);
int product_is_hyseries_si_or_l2ng(void);
int product_is_hyseries_ine_tor(void);
int product_is_hyseries_sine(void);
int product_is_hyseries_nw_ine(void);
int router_supports_stp(void);
int router_supports_hw_split_horizon(void);
int router_is_fabric_disable_grant_bypass(void);
/* The extended switching family's simulation flag (a cached integer sysctl,
 * "hw.product.switching_family_simulation"; 0 when unreadable). */
int product_switching_family_simulation(void);

/* Sub-model and mode values, read at every call (0 when unreadable). */
int crv_check_zyk_mode(void);
int get_product_sub_type(void);
int zyk_sub_model_is_routing(void);
int zyk_sub_model_is_switching(void);
int zyk_sub_model_is_security(void);
int zyk_sub_model_is_routing_edge(void);
int crv_check_attrib(void);
int zyk_sub_model_is_routing_fixed(void);
int get_re_role(void);
int get_re_type(void);
int get_re_slotid(void);
int get_lc_slotid(void);
int get_chassis_customerid(void);
int get_re_installed_memory(void);
int is_cvinstall_ggsn(void);
int product_console_redirect_disabled(void);
int router_enhanced_bbe_support(void);
int router_chassis_network_services_value(void);

/* Cached getters. */
int router_is_ip_control_plane(void);
int router_ports_per_lc(void);
int router_lcs_per_nic(void);
unsigned int router_max_pfe_per_fpc(void);
unsigned int quarn_product_info_get_router_max_fpc_slots(void);
unsigned int quarn_product_info_get_chassis_max_fpc_slots(void);
uint32_t quarn_product_info_get_router_min_virtual_fpc_slot(void);
uint32_t quarn_product_info_get_router_max_virtual_fpc_slot(void);
int quarn_product_info_is_virtual_fpc_enabled(void);
int router_usp_is_l2mode(void);
int is_prod_virtual(void);
int is_usf_mode(void);

/* Platform-attribute read with the library's logging: 0 on success; on
 * failure errno is ENOENT for a missing attribute (result 4) and the
 * destination is left as it was. Returns the lookup's result. */
int product_hwattr_get(const char *name, void *buf, unsigned long size);

#ifdef __cplusplus
}
#endif
#endif
