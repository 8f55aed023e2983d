// Printing of decoded generic-configuration payloads for the DHCP and MACsec
// renderers: the output cursor, texts of decoded byte strings, and a decode
// that prints the record or a failure line and releases it on every path.
#ifndef QUARN_RTSFMT_GENCFG_PRINT_H
#define QUARN_RTSFMT_GENCFG_PRINT_H

#include "gencfg_decode.h"

#include <string>

namespace quarn::rtsfmt {

// The formatter's output cursor. Every piece goes through the append
// primitive, which drops whatever follows a piece that did not fit.
struct Out {
  char **cur;
  int32_t *rem;
};
#define GENCFG_ADD(o, ...) rtslib_fill_format_buf((o).cur, (o).rem, __VA_ARGS__)

// A decoded text field: up to its first zero byte or its end; "(null)" when
// the field is absent (it travelled empty or not at all).
inline std::string field_text(const uint8_t *p, uint32_t n) {
  if (!p) return "(null)";
  const char *s = reinterpret_cast<const char *>(p);
  return std::string(s, strnlen(s, n));
}

// Decodes the blob of m as T; print(record) when the decoder gives a positive
// count (a blob with bytes left over included), else fail(). The record is
// released either way; when it cannot be allocated nothing is printed.
template <typename T, typename M, typename P, typename F>
void print_payload(const gencfg_msg *m,
                   int32_t (*dec)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
                   void (*rel)(T *, M *, idl_free_fn, void *), P &&print, F &&fail) {
  gencfg_decode(gencfg_blob(m), dec, rel, [&](const T &r, int32_t rc) {
    if (rc > 0)
      print(r);
    else
      fail();
  });
}

} // namespace quarn::rtsfmt

#endif
