// Entry points of parts that are not built yet. Each is weak so that the
// part that builds it replaces it without touching this file.
#include <cerrno>
#include <cstring>

#include "quarn/vorm.h"
#include "scriptrun.h"

#define WEAK __attribute__((weak))

extern "C" {

static int not_built(args_t *args) {
  xerr_error("mode '%s' is not built", args && args->a_mode ? args->a_mode : "");
  return 1;
}

WEAK int run_op_event(args_t *args) {
  return not_built(args);
}
WEAK int run_vex(args_t *args) {
  return not_built(args);
}
WEAK int run_vex_show(args_t *args) {
  return not_built(args);
}
WEAK int run_complete(args_t *args) {
  return not_built(args);
}
WEAK int run_vormify(args_t *args) {
  return not_built(args);
}
WEAK int run_unvormify(args_t *args) {
  return not_built(args);
}
WEAK int run_event_definition(args_t *args) {
  return not_built(args);
}
WEAK int run_snmp(args_t *args) {
  return not_built(args);
}
WEAK int run_action(args_t *args) {
  return not_built(args);
}

// Until the extension functions are built, scripts get the library's own.
WEAK int ext_register_all(void) {
  vormExtRegisterOther(ns_commit_scripts());
  return 0;
}

static const char *auth_info;
WEAK void ext_set_auth_info(const char *info) {
  auth_info = info;
}
// No auth info until the RPC session part builds it.
WEAK int ext_extract_authinfo(const char *key, char *buf, size_t size) {
  return -1;
}

WEAK int do_run_python_commit_script(const char *name, uint32_t flags) {
  xerr_error("Unable to run Python script: %s", name);
  return 1;
}

} // extern "C"
