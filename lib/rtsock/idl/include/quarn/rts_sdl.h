/* Link-level socket addresses: the kernel's layout (family 18) and its
 * conversion to the coded form. The option blocks are the generated sdl_info
 * members; a flat block's host record is byte-identical to the kernel's, the
 * VLAN tag map is converted field by field, and the LACP record of type 15
 * takes the kernel's fixed part only (its byte string is not carried there). */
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
