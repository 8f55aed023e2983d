/*
 * Reads a seam's environment variable by its id. The name table and the enum are made from one
 * list, so an id is an index into the table.
 */
#include "quarn/seams.h"

#include <cstdlib>

#ifdef QUARN_TEST_HOOKS
namespace {
const char *const kNames[] = {
#define QUARN_SEAM_VAR(name, what) #name,
#include "quarn/seams.def"
#undef QUARN_SEAM_VAR
};
static_assert(sizeof kNames / sizeof kNames[0] == QUARN_SEAM_COUNT);
} // namespace

extern "C" const char *quarn_seam_name(enum quarn_seam_id id) {
  // As unsigned, a negative id is out of range too.
  return unsigned(id) < QUARN_SEAM_COUNT ? kNames[id] : nullptr;
}

extern "C" const char *quarn_seam(enum quarn_seam_id id) {
  const char *name = quarn_seam_name(id);
  const char *v = name ? secure_getenv(name) : nullptr;
  return v && *v ? v : nullptr;
}
#endif
