/* Trace text of generic-configuration messages (type 72): the dispatcher and
 * the renderers of the payload families it hands major types to. Each takes a
 * decoded gencfg_msg record and appends through rtslib_fill_format_buf. */
#ifndef QUARN_RTS_FORMAT_GENCFG_H
#define QUARN_RTS_FORMAT_GENCFG_H

#include <quarn/rts_format.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The body of type 72: "major type=... minor type=... seq ... kid=..." and the
 * rendering of the payload chosen by the major type. */
void rtslib_format_gencfg_blob(const void *msg, char **cursor, int32_t *remaining);

/* Name tables. None returns NULL except rtslib_gencfg_format_usptype, which
 * gives NULL for a USP row without a name. */
const char *rtslib_gencfg_format_majortype(uint32_t major);
const char *rtslib_gencfg_format_usptype(uint32_t minor);
/* Writes the text of the USP row's blob renderer for the gencfg_msg record msg
 * into text (RTSLIB_GENCFG_USP_TEXT_LEN bytes) and returns 1; 0 (text
 * untouched) when the row has no renderer. */
#define RTSLIB_GENCFG_USP_TEXT_LEN 257
int rtslib_gencfg_format_usptype_blobinfo(uint32_t minor, const void *msg, char *text);
const char *rtslib_gencfg_format_ipsectype(uint32_t type);
const char *rtslib_gencfg_format_l2token_type(uint32_t type);
/* Object types of the OIU producer record (major 74). */
const char *rtslib_gencfg_format_oiu_type(uint32_t type);

/* major 8: class of service */
void rtslib_gencfg_format_cos(const void *msg, char **cursor, int32_t *remaining);
/* major 15: dynamic firewall */
void rtslib_gencfg_format_dfw(const void *msg, char **cursor, int32_t *remaining);
/* major 57: MACsec */
void rtslib_gencfg_format_macsec(const void *msg, char **cursor, int32_t *remaining);
/* major 59: DHCP */
void rtslib_gencfg_format_dhcp(const void *msg, char **cursor, int32_t *remaining);

#ifdef __cplusplus
}
#endif

#endif
