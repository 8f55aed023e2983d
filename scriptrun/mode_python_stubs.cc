// The Python runner entry points of the single-script modes until the
// runner is built: each reports the missing run-time (the interpreter
// start and end call what the run-time has). Weak, and alone in
// this file, which goes when the runner's own definitions come in.
#include <dlfcn.h>

#include "modes.h"

#define WEAK __attribute__((weak))

namespace {

int python_missing(const char *name) {
  return mode_no_python("Unable to run Python script: '%s'", name);
}

} // namespace

extern "C" {

WEAK int do_run_python_op_script(const char *name, const char *, int, const char **, uint32_t) {
  return python_missing(name);
}
WEAK int do_run_python_snmp_script(const char *name, const char *, int, const char **, uint32_t) {
  return python_missing(name);
}
WEAK int do_run_python_action_script(const char *path, const char **, uint32_t, int, const char *) {
  return python_missing(path);
}
WEAK int do_run_python_vex_script(const char *name, const char *, const char **, uint32_t, int,
                                  const char *) {
  return python_missing(name);
}

WEAK void Initialize_python(void) {
  if (void *f = dlhandle ? dlsym(dlhandle, "Py_Initialize") : nullptr)
    reinterpret_cast<void (*)(void)>(f)();
}
WEAK void Finalize_python(void) {
  if (void *f = dlhandle ? dlsym(dlhandle, "Py_Finalize") : nullptr)
    reinterpret_cast<void (*)(void)>(f)();
}

} // extern "C"
