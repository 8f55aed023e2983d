// The dynamic-firewall renderer's allocator, for tests that count what it
// takes and gives back.
#ifndef QUARN_RTSFMT_GENCFG_DFW_H
#define QUARN_RTSFMT_GENCFG_DFW_H

#include <quarn/idl.h>

namespace quarn::rtsfmt {

// The allocator and free function the renderer decodes with (called with a
// null context); null restores malloc and free.
void gencfg_dfw_set_heap(idl_alloc_fn alloc, idl_free_fn fr);

} // namespace quarn::rtsfmt

#endif
