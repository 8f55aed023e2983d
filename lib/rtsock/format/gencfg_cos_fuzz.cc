// The class-of-service renderer over fuzz input: byte 0 picks the minor type,
// byte 1 the room of the output, the rest is the blob (in a block of exactly
// its size). Every block the renderer takes must come back.
#include "gencfg_decode.h"

#include <quarn/rts_format_gencfg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
long g_live;
void *take(uint32_t n, void *) {
  g_live++;
  return malloc(n ? n : 1);
}
void give(void *p, void *) {
  if (p) g_live--;
  free(p);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  quarn::rtsfmt::gencfg_set_allocator(take, give);
  gencfg_msg m{};
  m.major_type = 8;
  m.minor_type = uint16_t(data[0] % 48);
  size_t n = size - 2;
  auto *blob = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (n) memcpy(blob, data + 2, n);
  m.blob = n ? blob : nullptr;
  m.blob_len = uint32_t(n);
  int32_t room = data[1] < 128 ? int32_t(data[1]) * 4 + 1 : 8192;
  std::vector<char> text(size_t(room), '\0');
  char *cur = text.data();
  int32_t rem = room;
  rtslib_gencfg_format_cos(&m, &cur, &rem);
  free(blob);
  if (g_live != 0 || strnlen(text.data(), text.size()) >= text.size()) __builtin_trap();
  quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr);
  return 0;
}
