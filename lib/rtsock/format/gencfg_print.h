// Printing of decoded generic-configuration payloads for the DHCP and MACsec
// renderers: the output cursor, texts of decoded byte strings, and a decode
// that prints the record or a failure line and releases it on every path.
#ifndef QUARN_RTSFMT_GENCFG_PRINT_H
#define QUARN_RTSFMT_GENCFG_PRINT_H

#include "gencfg_decode.h"

namespace quarn::rtsfmt {

using Out = quarn::rtsfmt::Cursor;

// The rendering of one minor type of a payload family.
using MinorRender = void (*)(Out &o, const gencfg_msg *m);

// A minor type whose payload is a T: decodes the blob of m, prints the record
// with print when the decoder gives a positive count (a blob with bytes left
// over included), else the family's failure line with fail. The record is
// released either way; when it cannot be allocated nothing is printed.
template <typename T, typename M,
          int32_t (*dec)(T *, M *, const uint8_t *, uint32_t, idl_alloc_fn, void *),
          void (*rel)(T *, M *, idl_free_fn, void *),
          void (*print)(Out &, const gencfg_msg *, const T &),
          void (*fail)(Out &, const gencfg_msg *)>
void render_payload(Out &o, const gencfg_msg *m) {
  gencfg_decode(gencfg_blob(m), dec, rel, [&](const T &r, int32_t rc) {
    if (rc > 0)
      print(o, m, r);
    else
      fail(o, m);
  });
}
// The MinorRender of payload type T printed by print, failing with fail.
#define GENCFG_PAYLOAD(T, print, fail)                                                             \
  render_payload<T, T##_mask, tlv_decode_##T##_0, tlv_release_##T##_0, print, fail>

// Renders the gencfg_msg msg by the row of its minor type; a minor type
// without a row prints nothing.
template <size_t N>
void render_minor(const MinorRender (&rows)[N], const void *msg, char **cursor,
                  int32_t *remaining) {
  if (!msg || !cursor || !*cursor || !remaining) return;
  const auto *m = static_cast<const gencfg_msg *>(msg);
  if (m->minor_type >= N || !rows[m->minor_type]) return;
  Out o{cursor, remaining};
  rows[m->minor_type](o, m);
}

} // namespace quarn::rtsfmt

#endif
