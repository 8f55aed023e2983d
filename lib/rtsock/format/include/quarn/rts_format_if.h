/* Texts of the interface message bodies (device, logical interface, family,
 * address) that other bodies share, and the neighbour look-ups of a decoded
 * header's info list. The records are the codec's (<quarn/rts_idl_gen.h>). */
#ifndef QUARN_RTS_FORMAT_IF_H
#define QUARN_RTS_FORMAT_IF_H

#include <quarn/rts_format.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rts_hdr rts_hdr;
typedef struct dfw_apply_info dfw_apply_info;
typedef struct if_ae_intf_options if_ae_intf_options;

/* Appends " dfw_info[", one text per binding, "]" (an absent list prints
 * nothing). */
void rtslib_format_dfw_info(char **cursor, int32_t *remaining, const dfw_apply_info *info);
/* Appends " AE_intf_info[", " link NAME.UNIT weight W" for each member in use
 * (named) among the first count of the 64 held, " ]". */
void rtslib_format_ae_intf_info(char **cursor, int32_t *remaining, const if_ae_intf_options *ae);
/* From the first generic element 0x07000001 of hdr's info list: sub-item 1
 * into *nbr_id and sub-item 2 into *vc_id (at most 4 bytes each, the rest
 * zero). Returns 1 when either was found, else 0. */
int rtslib_get_nbr_vc(const rts_hdr *hdr, uint32_t *nbr_id, uint32_t *vc_id);
/* The u32 of the first sub-item of type 11 with length 4 of that element:
 * returns 1 and sets *addr, else 0. */
int rtslib_get_nbr_addr(const rts_hdr *hdr, uint32_t *addr);

#ifdef __cplusplus
}
#endif
#endif
