/* Address-family numbering of the routing socket: host numbers to the numbers
 * that travel in TLV and back. Only the low 8 bits of the argument count; a
 * number beyond a table is logged at LOG_CRIT and returned unchanged. These are
 * the maps the codec engine installs by default (idl_set_af_maps). */
#ifndef QUARN_RTS_AF_H
#define QUARN_RTS_AF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t rts_encode_af(uint32_t af);
uint32_t rts_decode_af(uint32_t af);

#ifdef __cplusplus
}
#endif
#endif
