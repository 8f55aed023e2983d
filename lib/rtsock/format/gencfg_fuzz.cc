// Renders fuzz input as the blob of a DHCP or MACsec generic-configuration
// payload: bit 0 of byte 0 picks the major type (59 or 57), byte 1 the minor
// type, byte 2 the room; the rest is the blob. Every block the decoders take
// must be given back.
#include "gencfg_decode.h"

#include <quarn/idl_reflect.h>
#include <quarn/rts_format_gencfg.h>

#include <cstdlib>
#include <vector>

namespace {
quarn::idl::Heap g_heap;
void *count_alloc(uint32_t size, void *) {
  return quarn::idl::Heap::alloc_cb(size, &g_heap);
}
void count_free(void *p, void *) {
  quarn::idl::Heap::free_cb(p, &g_heap);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  quarn::rtsfmt::gencfg_set_allocator(count_alloc, count_free);
  std::vector<uint8_t> blob(data + 3, data + size); // exactly the blob's bytes
  gencfg_msg m{};
  m.major_type = data[0] & 1 ? 57 : 59;
  m.minor_type = data[1] & 0x0f;
  m.blob = blob.empty() ? nullptr : blob.data();
  m.blob_len = uint32_t(blob.size());
  std::vector<char> text(size_t(data[2]) * 8 + 1);
  char *cur = text.data();
  int32_t rem = int32_t(text.size());
  (m.major_type == 57 ? rtslib_gencfg_format_macsec : rtslib_gencfg_format_dhcp)(&m, &cur, &rem);
  if (!g_heap.live.empty() || g_heap.bad_frees) abort(); // a decode not given back
  return 0;
}
