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
#include <openssl/crypto.h>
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

/* The program is the run-time's own (Py_Initialize below). */
EXPORT void Py_SetProgramName(char *name) {
  (void)name;
}

#if !defined(QUARN_PY_HOME) || !defined(QUARN_PY_PROGRAM) || !defined(QUARN_PY_PATH)
#error "the run-time's home, program and standard library come from the build"
#endif

/* Exits as the run-time does when its start fails. */
static void check(PyStatus st) {
  if (PyStatus_Exception(st)) Py_ExitStatusException(st);
}

/* Starts the run-time isolated: its home, program and search path are those
 * of the run-time this library was built against, and nothing comes from
 * the environment (no PYTHON* variable, no search of PATH for the program,
 * no user site directory and no site module with its .pth files, no locale
 * coercion); sys.path holds the standard library alone until the runner
 * adds its own directories. Signals are the run-time's (SIGINT raises
 * KeyboardInterrupt); no byte code is written; stdio is unbuffered. */
EXPORT void Py_Initialize(void) {
  /* OpenSSL, which hashlib and ssl use, reads no configuration file: none
   * that OPENSSL_CONF names loads a provider or engine into the script. */
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, NULL);
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.utf8_mode = 1;
  check(Py_PreInitialize(&pre));
  PyConfig c;
  PyConfig_InitIsolatedConfig(&c);
  c.use_environment = 0;
  c.user_site_directory = 0;
  c.site_import = 0;
  c.safe_path = 1;
  c.parse_argv = 0;
  c.install_signal_handlers = 1;
  c.write_bytecode = 0;
  c.buffered_stdio = 0;
  c.configure_c_stdio = 1;
  PyStatus st = PyConfig_SetBytesString(&c, &c.home, QUARN_PY_HOME);
  if (!PyStatus_Exception(st)) st = PyConfig_SetBytesString(&c, &c.program_name, QUARN_PY_PROGRAM);
  if (!PyStatus_Exception(st)) st = PyConfig_SetBytesString(&c, &c.executable, QUARN_PY_PROGRAM);
  c.module_search_paths_set = 1;
  /* QUARN_PY_PATH: the directories, each ended by ':'. */
  const char *p = QUARN_PY_PATH;
  while (!PyStatus_Exception(st) && *p) {
    const char *end = strchr(p, ':');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    wchar_t *w = NULL;
    char dir[4096];
    if (n >= sizeof dir) break;
    memcpy(dir, p, n);
    dir[n] = '\0';
    if (!(w = Py_DecodeLocale(dir, NULL))) {
      st = PyStatus_NoMemory();
      break;
    }
    st = PyWideStringList_Append(&c.module_search_paths, w);
    PyMem_RawFree(w);
    p += n + (end ? 1 : 0);
  }
  if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&c);
  PyConfig_Clear(&c);
  check(st);
  /* The run-time's path search takes PYTHONEXECUTABLE whatever the
   * configuration says; what a script would start as sys.executable is the
   * run-time's own program. */
  static const char *const names[] = {"executable", "_base_executable"};
  for (size_t i = 0; i < sizeof names / sizeof *names; i++) {
    PyObject *v = PyUnicode_DecodeFSDefault(QUARN_PY_PROGRAM);
    if (!v || PySys_SetObject(names[i], v) != 0) Py_FatalError("sys.executable not set");
    Py_DECREF(v);
  }
  /* exit() and quit(), which the site module would have made (importing it
   * runs nothing of it while the run-time says no site). */
  if (PyRun_SimpleString("import site\nsite.setquit()\n") != 0) Py_FatalError("no exit()");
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
