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
#include <limits.h>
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

/* Flushes sys.stdout and sys.stderr, so that what the script printed comes
 * before what the runner writes next. */
static void flush_std_streams(void) {
  static const char *const names[] = {"stdout", "stderr"};
  for (size_t i = 0; i < sizeof names / sizeof *names; i++) {
    PyObject *f = PySys_GetObject(names[i]); /* borrowed */
    if (!f || f == Py_None) continue;
    PyObject *r = PyObject_CallMethod(f, "flush", NULL);
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();
  }
}

/* The status of the pending exception, which it clears: a SystemExit gives
 * its code (None 0, an integer itself, anything else printed and 1); any
 * other exception is printed with its traceback and gives -1. */
static int script_status(void) {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Print();
    return -1;
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  int status = 1;
  PyObject *code = value ? PyObject_GetAttrString(value, "code") : NULL;
  if (!code) {
    PyErr_Clear();
  } else if (code == Py_None) {
    status = 0;
  } else if (PyLong_Check(code)) {
    long v = PyLong_AsLong(code);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    status = v < INT_MIN || v > INT_MAX ? 1 : (int)v;
  } else {
    PyObject *f = PySys_GetObject("stderr");
    if (f && f != Py_None && PyFile_WriteObject(code, f, Py_PRINT_RAW) == 0)
      PyFile_WriteString("\n", f);
    PyErr_Clear();
  }
  Py_XDECREF(code);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return status;
}

/* Runs the file in __main__ as the run-time's own function does, except
 * that sys.exit() ends the script, not the process: the runner gets its
 * code and closes its output. */
#undef PyRun_SimpleFile
EXPORT int PyRun_SimpleFile(FILE *fp, const char *path) {
  PyObject *m = PyImport_AddModule("__main__"); /* borrowed */
  if (!m) return script_status();
  PyObject *d = PyModule_GetDict(m);
  int set_file = 0;
  if (!PyDict_GetItemString(d, "__file__")) {
    PyObject *f = PyUnicode_DecodeFSDefault(path);
    if (!f || PyDict_SetItemString(d, "__file__", f) != 0) {
      Py_XDECREF(f);
      return script_status();
    }
    Py_DECREF(f);
    set_file = 1;
  }
  PyObject *v = PyRun_FileExFlags(fp, path, Py_file_input, d, d, 0, NULL);
  int status = 0;
  if (v)
    Py_DECREF(v);
  else
    status = script_status();
  flush_std_streams();
  if (set_file && PyDict_DelItemString(d, "__file__") != 0) PyErr_Clear();
  return status;
}
