// Renders fuzz input as a dynamic-firewall payload: byte 0 picks the minor
// type (0-31), the rest is the blob, in a block of exactly its size.
#include <quarn/rts_format_gencfg.h>
#include <quarn/rts_idl_gen.h>

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> blob(new uint8_t[n ? n : 1]);
  if (n) memcpy(blob.get(), data + 1, n);
  gencfg_msg m{};
  m.major_type = 15;
  m.minor_type = data[0] & 31;
  m.blob = n ? blob.get() : nullptr;
  m.blob_len = uint32_t(n);
  static char out[4096];
  char *cur = out;
  int32_t rem = sizeof out;
  rtslib_gencfg_format_dfw(&m, &cur, &rem);
  if (memcmp(blob.get(), data + 1, n) != 0) abort(); // the blob is only read
  if (!memchr(out, 0, sizeof out)) abort();
  return 0;
}
