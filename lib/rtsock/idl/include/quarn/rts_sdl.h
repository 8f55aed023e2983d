/* Link-level socket addresses: the kernel's layout (family 18) and the
 * in-memory forms of the link-level option blocks that sdl_info holds. The
 * flat blocks are byte-identical to the kernel's and travel as unknown until
 * their families land; the VLAN tag map (vlan_tag_map_idl, generated) is held
 * field by field and travels in its coded form. */
#ifndef QUARN_RTS_SDL_H
#define QUARN_RTS_SDL_H

#include <quarn/rts_idl_sockaddr.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTS_AF_LINK 18
#define RTS_SDL_TYPE_PADDED 135 /* interface type whose bare address is kept 62 bytes long */
#define RTS_SDL_HDR 12          /* the fixed part of a kernel link-level address */
#define RTS_SDL_MIN_PADDED 62

/* The fixed part of the kernel's link-level address; the data follow. */
typedef struct rts_sockaddr_dl {
  uint8_t sdl_len; /* total length, options included (low 8 bits) */
  uint8_t sdl_family;
  uint8_t sdl_info_type; /* sdl_info discriminant of the option block, 0 for none */
  uint8_t sdl_reserved;
  uint32_t sdl_index;
  uint8_t sdl_type;
  uint8_t sdl_nlen;
  uint8_t sdl_alen;
  uint8_t sdl_slen;
} rts_sockaddr_dl;

/* Flat option blocks, as the kernel lays them out. */
typedef struct tunnel_vrf_parms {
  uint8_t raw[4];
} tunnel_vrf_parms;
typedef struct tcc_ether_info {
  uint8_t raw[16];
} tcc_ether_info;
typedef struct ppp_ifl_sdl_info {
  uint8_t raw[6];
} ppp_ifl_sdl_info;
typedef struct ifka_conf {
  uint8_t raw[4];
} ifka_conf;
typedef struct ml_ifl_opt {
  uint8_t raw[40];
} ml_ifl_opt;
typedef struct mlopt {
  uint8_t raw[95];
} mlopt;
typedef struct agg_opt {
  uint8_t raw[88];
} agg_opt;
typedef struct vpci_info {
  uint8_t raw[160];
} vpci_info;
typedef struct iflmi_conf {
  uint8_t raw[8];
} iflmi_conf;
typedef struct ifmfr_conf {
  uint8_t raw[40];
} ifmfr_conf;
typedef struct sdl_ae_lacp_opt {
  uint8_t raw[180];
} sdl_ae_lacp_opt;
typedef struct atm_mpt_repl_info {
  uint8_t raw[8];
} atm_mpt_repl_info;

/* The kernel block size of an option type, 0 for a type without a member. */
uint32_t sdl_block_size(uint32_t opt_type);

/* Storage that sdl_host_to_idl takes from: `used` bytes of `size` are taken. */
typedef struct sdl_scratch {
  uint8_t *base;
  uint32_t size, used;
} sdl_scratch;

/* A kernel link-level address of `len` readable bytes (its sdl_len is
 * bounded by them) to the coded form; everything the form points at lies in
 * the scratch. Never reads past the address. */
void sdl_host_to_idl(const uint8_t *sa, uint32_t len, idl_sockaddr_dl *dl, sdl_scratch *s);
/* The coded form to the kernel layout in `out` (NULL: measure only); returns
 * the size in bytes (byte 0 holds its low 8 bits), or 0 when it passes 2^31 - 1. */
uint64_t sdl_idl_to_host(const idl_sockaddr_dl *dl, uint8_t *out);

#ifdef __cplusplus
}
#endif
#endif
