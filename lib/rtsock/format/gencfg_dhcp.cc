#include <quarn/rts_format_gencfg.h>

void rtslib_gencfg_format_dhcp(const void *, char **, int32_t *) {}
