/* Long-form renderers: the routing-socket statistics table (type 26, raw)
 * and the labelled lines of a decoded interface-device record (type 5).
 * buf holds 2048 bytes; the text starts at buf. */
#ifndef QUARN_RTS_FORMAT_FULL_H
#define QUARN_RTS_FORMAT_FULL_H

#include <quarn/rtslib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTSLIB_FMT_FULL_LEN 2048

int rtslib_rtsm_format_full_output(rtslib_cookie *h, char *buf, const void *msg);
/* Mode bit 4 leaves IPv4 addresses out. */
int rtslib_ifdm_format_full_output(rtslib_cookie *h, char *buf, uint32_t mode, const void *msg);

#ifdef __cplusplus
}
#endif
#endif
