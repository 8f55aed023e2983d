/* The Python script runner and the built-in module sxf. The run-time library
 * is loaded at run time (dlopen) and its functions are reached through
 * slots; nothing here links against it. */
#ifndef SCRIPTRUN_PYTHON_H
#define SCRIPTRUN_PYTHON_H
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct py_object py_object_t; /* the run-time's object, opaque here */
typedef py_object_t *(*py_cfunction_t)(py_object_t *self, py_object_t *args);
typedef struct py_method {
  const char *ml_name;
  py_cfunction_t ml_meth;
  int ml_flags;
  const char *ml_doc;
} py_method_t;
#define PY_METH_VARARGS 1
#define PY_API_VERSION 1013

/* The run-time's functions in lookup order: slot name, symbol, type. */
#define PY_SLOTS(X)                                                                                \
  X(Py_BuildValue, "Py_BuildValue", py_object_t *(*)(const char *, ...))                           \
  X(Py_InitModule, "Py_InitModule4",                                                               \
    py_object_t *(*)(const char *, py_method_t *, const char *, py_object_t *, int))               \
  X(PyRun_SimpleFile, "PyRun_SimpleFile", int (*)(FILE *, const char *))                           \
  X(PyList_Insert, "PyList_Insert", int (*)(py_object_t *, ssize_t, py_object_t *))                \
  X(PyArg_ParseTuple, "PyArg_ParseTuple", int (*)(py_object_t *, const char *, ...))               \
  X(PyErr_Occurred, "PyErr_Occurred", py_object_t *(*)(void))                                      \
  X(PyErr_Print, "PyErr_Print", void (*)(void))                                                    \
  X(Py_SetProgramName, "Py_SetProgramName", void (*)(char *))                                      \
  X(Py_FatalError, "Py_FatalError", void (*)(const char *))                                        \
  X(Py_Finalize, "Py_Finalize", void (*)(void))                                                    \
  X(Py_Initialize, "Py_Initialize", void (*)(void))                                                \
  X(PyString_AsString, "PyString_AsString", char *(*)(py_object_t *))                              \
  X(PyTuple_Size, "PyTuple_Size", ssize_t (*)(py_object_t *))                                      \
  X(PySys_SetArgv, "PySys_SetArgv", void (*)(int, char **))                                        \
  X(PySys_GetObject, "PySys_GetObject", py_object_t *(*)(const char *))                            \
  X(PyString_FromString, "PyString_FromString", py_object_t *(*)(const char *))                    \
  X(PyImport_ImportModule, "PyImport_ImportModule", py_object_t *(*)(const char *))                \
  X(PyObject_HasAttrString, "PyObject_HasAttrString", int (*)(py_object_t *, const char *))        \
  X(PyObject_GetAttrString, "PyObject_GetAttrString",                                              \
    py_object_t *(*)(py_object_t *, const char *))                                                 \
  X(PyDict_Keys, "PyDict_Keys", py_object_t *(*)(py_object_t *))                                   \
  X(PyDict_GetItem, "PyDict_GetItem", py_object_t *(*)(py_object_t *, py_object_t *))              \
  X(PyList_Size, "PyList_Size", ssize_t (*)(py_object_t *))                                        \
  X(PyList_GetItem, "PyList_GetItem", py_object_t *(*)(py_object_t *, ssize_t))                    \
  X(PyObject_Str, "PyObject_Str", py_object_t *(*)(py_object_t *))                                 \
  X(PyErr_Fetch, "PyErr_Fetch", void (*)(py_object_t **, py_object_t **, py_object_t **))          \
  X(PyList_New, "PyList_New", py_object_t *(*)(ssize_t))                                           \
  X(PyList_SetItem, "PyList_SetItem", int (*)(py_object_t *, ssize_t, py_object_t *))              \
  X(PyEval_SaveThread, "PyEval_SaveThread", void *(*)(void))                                       \
  X(PyEval_RestoreThread, "PyEval_RestoreThread", void (*)(void *))                                \
  X(PyEval_InitThreads, "PyEval_InitThreads", void (*)(void))                                      \
  X(PyGILState_Ensure, "PyGILState_Ensure", int (*)(void))                                         \
  X(PyGILState_Release, "PyGILState_Release", void (*)(int))

#define PY_SLOT_DECLARE(slot, sym, type) extern __typeof__(type) cs_##slot;
PY_SLOTS(PY_SLOT_DECLARE)
#undef PY_SLOT_DECLARE

/* Script kinds of the runners; the completion's import of an operational
 * script runs in a child of its own kind. */
enum {
  PY_KIND_OP = 1,
  PY_KIND_EVENT = 2,
  PY_KIND_SNMP = 3,
  PY_KIND_VEX = 4,
  PY_KIND_ACTION = 5,
  PY_KIND_COMPLETE = 6
};

extern char record_filename[1025];
/* SNMP request of the running script: name, object identifier, and 0 for
 * get, 1 for get-next, -1 for none. */
extern const char *snmp_script;
extern const char *snmp_script_oid;
extern int snmp_script_action;

int is_script_python(const char *path);
const char *get_filename_ext(const char *name);
void enable_libpython_symbols(void *handle);
void Initialize_python(void);
void Finalize_python(void);
void *emit_symbol_error(const char *fn);
int python_script_allowed(const char *path, uint32_t flags);
int python_set_argv(const char **params, char **argv, int kind);
int write_vex_pid_file(const char *path, const char **params);
int do_run_python_commit_script(const char *name, uint32_t flags);
int do_run_python_op_script(const char *name, const char *path, int kind, const char **params,
                            uint32_t flags);
int do_run_python_snmp_script(const char *name, const char *path, int kind, const char **params,
                              uint32_t flags);
int do_run_python_action_script(const char *path, const char **params, uint32_t flags, int kind,
                                const char *user);
int do_run_python_vex_script(const char *name, const char *path, const char **params,
                             uint32_t flags, int kind, const char *user);

/* Every Python script runs in a child process (python_child.cc). body(arg)
 * runs there, in a process group of its own, with SIGINT, SIGTERM and
 * SIGPIPE at their defaults; SIGTERM and SIGINT meanwhile interrupt the
 * script and kill what is left of its group 700 ms later. The child's
 * output reaches the results in one of two forms:
 * - apart NULL: its standard output is a pipe to this process, which takes
 *   it apart into python-script-results (the element included);
 * - apart the kind's name (modes without that element: SNMP, completion):
 *   what the script prints (its standard output) goes to the trace file
 *   under that name and never to the results; the runner's own output (the
 *   C library's stdout in the child: elements, the SNMP answer) comes over
 *   a channel of its own, its elements taken apart as above and the answer
 *   (python_child_answer) as it is. */
typedef struct py_child_end {
  int rc;       /* body's result; 1 when the child ended before it returned */
  int started;  /* the script started (python_child_script_starts) */
  int returned; /* body returned: the counters are the child's */
  int stop;     /* the signal that stopped the run, or 0 */
  int hits[3];  /* the child's hit_changes, hit_transients, hit_syslog */
} py_child_end_t;
/* 0 when the child ran (end says how it ended), -1 when none could be
 * started. */
int python_child_run(int (*body)(void *arg), void *arg, const char *apart, py_child_end_t *end);
/* In the child, just before the script runs: from here on the results
 * element is open. */
void python_child_script_starts(void);
/* The stream the interpreter takes for its sys.stdout when it starts (it
 * reads the C library's stdout then): descriptor 1, what the script prints. */
FILE *python_child_script_stdout(void);
/* The side channel of a script's child (-1 elsewhere): what the runner
 * there has the parent write into the run's files, as records of a kind:
 * a change or transient change (XML content, checked again and written
 * by the parent), a trace line (flag value, text), a script's own trace
 * text. python_child_send: 0 when the record went out. */
#define PY_SIDE_CHANGE 'C'
#define PY_SIDE_TRANSIENT 'T'
#define PY_SIDE_TRACE 'L'
#define PY_SIDE_SCRIPT_TRACE 'V'
#define PY_SIDE_CHANGE_MAX (16u << 20)
#define PY_SIDE_LINE_MAX 65536u
int python_child_side(void);
/* In a child: an item (name, help) for the parent, left where the script's
 * descriptors do not reach (at most 1 MiB in all); 0 when it was kept.
 * In the parent after python_child_run: fn for each item, in order. */
int python_child_item(const char *name, const char *help);
void python_child_items(void (*fn)(void *ctx, const char *name, const char *help), void *ctx);
int python_child_send(char kind, uint32_t value, const char *p, size_t n);
/* The SNMP answer's lines: in a child of the apart form the answer comes
 * out as it is, never taken for text; elsewhere it is written like any
 * output. */
void python_child_answer(const char *text);
/* The op, event and SNMP runners with setup(arg) run in the child first
 * (the user switch of the mode; non-zero fails the run). */
int python_run_op_script(const char *name, const char *path, int kind, const char **params,
                         uint32_t flags, int (*setup)(void *arg), void *arg);
/* body(arg) in a child as the runners run a script of that kind, with its
 * reports: a stop, and an end that is not a clean return after the start
 * ("op script failed: %s" for the completion). */
int python_run_in_child(int kind, const char *name, const char *path, int (*body)(void *arg),
                        void *arg);

/* The admission check that keeps its descriptor: the open script (the file
 * then run) or -1. */
int python_script_open(const char *path, uint32_t flags);
/* The module's method table and the login class of a user (empty when the
 * class file names none). */
extern py_method_t sxf_methods[];
int plat_login_class(uid_t uid, char *buf, size_t size);
/* The vex pid file's check (the extension-service mode): 1 when the
 * application it records has ended. */
int read_vex_pid_file(const char *path, const char *name, int report);

#ifdef __cplusplus
}
#endif
#endif
