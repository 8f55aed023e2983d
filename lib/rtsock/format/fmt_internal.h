// Shared helpers of the formatter's units.
#ifndef QUARN_RTSFMT_INTERNAL_H
#define QUARN_RTSFMT_INTERNAL_H

#include <quarn/rts_format.h>

#include <cstdarg>
#include <cstdint>

namespace quarn::rtsfmt {

// A bounded text: appends stop, and stay terminated, once one does not fit.
struct Text {
  char *buf;
  uint32_t size;
  uint32_t len = 0;
  bool full = false;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The append primitive on a va_list: formats at *cursor within *remaining; a
// text that does not fit leaves the cursor null.
void vfill(char **cursor, int32_t *remaining, const char *fmt, va_list ap);

// A caller's cursor and room, appended to through the append primitive.
struct Cursor {
  char **cur;
  int32_t *rem;
  bool ok() const { return *cur != nullptr; }
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Bytes of a stored text field, up to its first zero byte within n; 0 when
// absent. sptr gives the field for "%.*s", "" when absent.
int slen(const uint8_t *p, uint32_t n);
const char *sptr(const uint8_t *p);

// What the body of a message type reads: nothing, the raw message, or the
// decoded record of the codec type named in *record.
enum class BodyKind { none, raw, record };
BodyKind body_kind(uint8_t type, const char **record);

// Generic-configuration payloads of the interface-set, MAC+IP, extended-port,
// access-node, analytics and telemetry families: appends the rendering of the
// gencfg_msg record msg and returns true when it renders its major type.
bool gencfg_payload_render(const void *msg, char **cursor, int32_t *remaining);

// Bodies of the interface messages 5-8 (decoded ifdev_msg, ifl_msg, iff_msg,
// ifa_msg): appends the body of the record msg of message type type.
void ifbody_render(uint8_t type, const void *msg, char **cursor, int32_t *remaining);

// Bodies of the next-hop (10) and composite next-hop (83) records, appended
// at *cursor (a text that does not fit nulls it); mode bit 4 leaves an IPv4
// gateway out. Returns -1 after reporting through h a record it cannot
// render, else 0.
int nexthop_body(uint8_t type, const void *msg, uint32_t mode, rtslib_cookie *h, char **cursor,
                 int32_t *remaining);

} // namespace quarn::rtsfmt

#endif
