/* The older run-time's names over the installed Python 3 run-time. Every
 * other function the runner binds comes from the run-time itself, which
 * this library depends on. */
#define PY_SSIZE_T_CLEAN
/* Python 3 declares these two with wide strings; ours take narrow ones. */
#define PySys_SetArgv py3_PySys_SetArgv
#define Py_SetProgramName py3_Py_SetProgramName
#include <Python.h>
#undef PySys_SetArgv
#undef Py_SetProgramName
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* The module is created from its table and registered in sys.modules, so
 * that "import sxf" finds it. */
EXPORT PyObject *Py_InitModule4(const char *name, PyMethodDef *methods, const char *doc,
                                PyObject *self, int apiver) {
  (void)self;
  (void)apiver;
  PyModuleDef *def = calloc(1, sizeof *def);
  if (!def) return NULL;
  PyModuleDef tmpl = {PyModuleDef_HEAD_INIT, name, doc, -1, methods, NULL, NULL, NULL, NULL};
  memcpy(def, &tmpl, sizeof tmpl);
  PyObject *m = PyModule_Create2(def, PYTHON_API_VERSION);
  if (!m) return NULL;
  PyObject *modules = PyImport_GetModuleDict();
  if (!modules || PyDict_SetItemString(modules, name, m) != 0) {
    Py_DECREF(m);
    return NULL;
  }
  Py_DECREF(m); /* sys.modules holds it */
  return m;
}

EXPORT PyObject *PyString_FromString(const char *s) {
  return PyUnicode_DecodeUTF8(s, (Py_ssize_t)strlen(s), "surrogateescape");
}

/* The text of a string object; NULL, with no exception left, for anything
 * else. */
EXPORT char *PyString_AsString(PyObject *o) {
  if (!o || !PyUnicode_Check(o)) return NULL;
  const char *s = PyUnicode_AsUTF8(o);
  if (!s) PyErr_Clear();
  return (char *)s;
}

/* The interpreter is started before the name could matter. */
EXPORT void Py_SetProgramName(char *name) {
  (void)name;
}

/* sys.argv from narrow strings; the search path is left as it is. */
EXPORT void PySys_SetArgv(int argc, char **argv) {
  wchar_t **w = calloc((size_t)argc + 1, sizeof *w);
  if (!w) return;
  int n = 0;
  for (; n < argc; n++)
    if (!(w[n] = Py_DecodeLocale(argv[n], NULL))) break;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (n == argc) PySys_SetArgvEx(argc, w, 0);
#pragma GCC diagnostic pop
  for (int i = 0; i < n; i++)
    PyMem_RawFree(w[i]);
  free(w);
}
