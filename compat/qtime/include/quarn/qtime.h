/* Time texts. */
#ifndef QUARN_QTIME_H
#define QUARN_QTIME_H
#include <time.h>
#ifdef __cplusplus
extern "C" {
#endif
/* ISO 8601 local time with offset, "2026-12-21T20:40:00+00:00"; the text
 * lives in a static buffer until the next call. */
const char *quarn_time_isostr(time_t t);
#ifdef __cplusplus
}
#endif
#endif
