/* The 1860-byte version record every deliverable carries. Offsets are the
 * record's own (tools/swversion/gen_sw_version.py writes it). */
#ifndef QUARN_SW_VERSION_H
#define QUARN_SW_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

#define SW_VERSION_SIZE 1860
#define SW_VERSION_MAGIC 0x51565231u

#define SW_VERSION_OFF_MAGIC 0
#define SW_VERSION_OFF_RELEASE 4
#define SW_VERSION_OFF_BUILD_TYPE 68
#define SW_VERSION_OFF_BUILD_USER 84
#define SW_VERSION_OFF_BUILD_DATE 116
#define SW_VERSION_OFF_WHAT_LINE 222
#define SW_VERSION_OFF_BANNER 478 /* four lines of SW_VERSION_BANNER_LINE */
#define SW_VERSION_BANNER_LINE 200
#define SW_VERSION_OFF_WHAT_LINE2 1278
#define SW_VERSION_OFF_BUILD_HOST 1534
#define SW_VERSION_OFF_BUILD_PATH 1598
#define SW_VERSION_OFF_COMPONENT 1828

/* The record of the running program (or zero-filled in plug-ins). */
extern const unsigned char sw_version[SW_VERSION_SIZE];

/* Text field of a record at the given offset (always NUL-terminated). */
static inline const char *sw_version_field(const unsigned char *rec, unsigned off) {
  return (const char *)rec + off;
}

#ifdef __cplusplus
}
#endif
#endif
