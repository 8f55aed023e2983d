/* Interface-type table: how the names of each interface type are numbered,
 * with the limits that depend on the running product. */
#ifndef QUARN_IFTYPE_H
#define QUARN_IFTYPE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parser flags of a row (also or-ed in by callers of parse_interface). */
#define IFTYPE_DEVICE 0x1u         /* one device number, no PIC/port/channel */
#define IFTYPE_CHANNELS 0x2u       /* ":" channel levels allowed */
#define IFTYPE_NO_NUMBERS 0x4u     /* no numbers before the unit */
#define IFTYPE_FULL_SLOT 0x8u      /* FPC, PIC and port required */
#define IFTYPE_NO_UNIT 0x10u       /* no unit allowed */
#define IFTYPE_ALLOW_ALL 0x20u     /* caller: the word "all" */
#define IFTYPE_WILDCARDS 0x80u     /* caller: '?' and '*' */
#define IFTYPE_UNIT_DEFAULT 0x200u /* missing unit defaults to 0 */
#define IFTYPE_CHANNEL_REQ 0x2000u /* a channel number is required */
#define IFTYPE_NO_UNIT_LIMIT 0x8000u
#define IFTYPE_RLSQ 0x20000u /* device-numbered, refuses PIC and port */
#define IFTYPE_AT_UNIT_32767 0x40000u
#define IFTYPE_RANGES 0x80000u /* caller: "[n-m]" and "[n,m]" */
#define IFTYPE_FPC_256 0x100000u
#define IFTYPE_EXPANSION 0x400000u /* "expansion slot" and "port" after the type */

#define IFTYPE_MAX_CHANNEL_LEVELS 6
#define IFTYPE_ROWS 160
#define IFTYPE_MAX_AE_NAMESPACE 4092

typedef struct interface_info {
  const char *name;
  const char *description;
  uint32_t devices; /* PICs per FPC, or devices of a device-numbered type */
  uint16_t ports;   /* ports per PIC */
  uint16_t size;
  uint32_t flags;
  uint32_t kind;
  uint16_t channel_limits[IFTYPE_MAX_CHANNEL_LEVELS];
  uint16_t channel_levels;
  uint16_t reserved1;
  uint64_t products; /* 0, or bit (product id % 64) must be set */
  uint32_t capabilities;
  uint32_t reserved2;
  struct interface_info *next; /* next row with the same first character */
} interface_info_t;

/* len 0: the whole name. */
interface_info_t *interface_info_byname(const char *name, size_t len);
interface_info_t *interface_info_by_pfx_match(const char *name, size_t len);
interface_info_t *interface_info_data(void);
int interface_info_index(const interface_info_t *row);
uint32_t interface_info_get_max_ps_devices(void);
uint32_t interface_info_get_max_ae_devices(void);
uint32_t interface_info_get_max_ae_namespace(void);
int interface_is_dcp_ae(const char *name);

uint32_t product_max_ae_devs(uint8_t alternate);
uint32_t product_max_em_devs(void);
uint32_t product_max_portslots(void);
uint32_t product_max_tunnel_portslots(void);
uint32_t product_max_fte_portslots(void);
uint32_t product_max_xle_portslots(void);

#ifdef __cplusplus
}
#endif
#endif
