/*
 * Formats a time as local ISO 8601 text, turning an offset such as "+0200" from strftime() into
 * "+02:00" before appending it.
 */
#include "quarn/qtime.h"

#include <cstdio>
#include <cstring>

extern "C" const char *quarn_time_isostr(time_t t) {
  static char buf[40];
  struct tm tm;
  if (!localtime_r(&t, &tm)) return "";
  char off[8];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  strftime(off, sizeof off, "%z", &tm); // +hhmm
  if (strlen(off) == 5)
    snprintf(buf + strlen(buf), sizeof buf - strlen(buf), "%.3s:%.2s", off, off + 3);
  return buf;
}
