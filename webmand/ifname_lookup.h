// The routing-socket lookup behind the arrival interface's name.
#ifndef WEBMAND_IFNAME_LOOKUP_H
#define WEBMAND_IFNAME_LOOKUP_H

#include <quarn/kit_mpr.h>
#include <stddef.h>
#include <stdint.h>

// Names logical interface index into buf ("dev.unit", cut to size): 0, or -1
// with errno set.
int webmand_ifl_name(uint32_t index, char *buf, size_t size);
// Routes the routing-socket client's reports of every handle to the log of
// log; none of them ends the process.
void webmand_rtslib_reports(MprCtx log);

#endif
