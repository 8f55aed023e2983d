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

void rtslib_format_gencfg_blob(const void *msg, char **cursor, int32_t *remaining);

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
