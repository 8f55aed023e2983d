// The allocator the generic-configuration renderers decode with.
#include "gencfg_decode.h"

#include <cstdlib>

namespace quarn::rtsfmt {
namespace {
idl_alloc_fn g_alloc;
idl_free_fn g_free;
} // namespace

void gencfg_set_allocator(idl_alloc_fn alloc, idl_free_fn fr) {
  // Both hooks are set or both are cleared, so one given without the other falls back to malloc
  // and free.
  g_alloc = alloc && fr ? alloc : nullptr;
  g_free = alloc && fr ? fr : nullptr;
}

void *gencfg_alloc(uint32_t size) {
  // malloc(0) may return null, so a zero size asks for one byte.
  return g_alloc ? g_alloc(size, nullptr) : malloc(size ? size : 1);
}

void gencfg_free(void *p) {
  if (g_free)
    g_free(p, nullptr);
  else
    free(p);
}

} // namespace quarn::rtsfmt
