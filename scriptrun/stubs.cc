// Entry points of parts that are not built yet. Each is weak so that the
// part that builds it replaces it without touching this file.
#include <cerrno>
#include <cstring>

#include "quarn/vorm.h"
#include "scriptrun.h"

#define WEAK __attribute__((weak))

extern "C" {

WEAK int do_run_python_commit_script(const char *name, uint32_t flags) {
  xerr_error("Unable to run Python script: %s", name);
  return 1;
}

} // extern "C"
