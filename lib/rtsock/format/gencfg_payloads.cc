#include "fmt_internal.h"

namespace quarn::rtsfmt {

bool gencfg_payload_render(const void *, char **, int32_t *) { return false; }

} // namespace quarn::rtsfmt
