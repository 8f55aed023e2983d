/* A run-time that lacks most functions: it drives the runner's reports of
 * missing functions. */
#define EXPORT __attribute__((visibility("default")))

static int initialized;

EXPORT void Py_Initialize(void) {
  initialized = 1;
}
EXPORT void *PyErr_Occurred(void) {
  return 0;
}
EXPORT void Py_Finalize(void) {
  initialized = 0;
}
