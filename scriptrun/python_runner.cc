// The Python script runner: recognising Python scripts, binding the
// run-time's functions, the admission check, argument vector, search path
// and the runners of each script kind.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "python.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/plat_fixed.h"
#include "quarn/plat_path.h"
#include "quarn/plat_verify.h"
#include "quarn/proc.h"
#include "quarn/seams.h"
#include "scriptrun.h"

extern "C" {

#define PY_SLOT_DEFINE(slot, sym, type) __typeof__(type) cs_##slot;
PY_SLOTS(PY_SLOT_DEFINE)
#undef PY_SLOT_DEFINE

// Set by the SNMP handler; weak so that the handler's own definitions win.
__attribute__((weak)) const char *snmp_script;
__attribute__((weak)) const char *snmp_script_oid;
__attribute__((weak)) int snmp_script_action = -1;

// Provided by the database library where the program links it.
void dbm_release_reserved_space(void) __attribute__((weak));

static const char kImportDir[] = "/usr/libdata/scriptrun/import";

// Whether the process started as root, for every mode, before any switch.
__attribute__((constructor)) static void note_start_euid(void) {
  process_euid = geteuid();
}

const char *get_filename_ext(const char *name) {
  const char *dot = name ? strrchr(name, '.') : nullptr;
  if (!dot || dot == name) return "";
  return dot + 1;
}

int is_script_python(const char *path) {
  if (!path) return 0;
  if (strchr(path, '.')) {
    const char *ext = strrchr(path, '.') + 1;
    if (!strcmp(ext, "py") || !strcmp(ext, "pyc")) return 1;
    if (!strcmp(ext, "vorm") || !strcmp(ext, "xslt")) return 0;
  }
  FILE *fp = fopen(path, "re");
  if (!fp) {
    xerr_error("open failed: '%s'", path);
    return 0;
  }
  char line[1024] = {};
  if (fgets(line, 1023, fp)) {
    size_t n = strlen(line);
    if (n) line[n - 1] = '\0';
  }
  fclose(fp);
  return !strcmp(line, "#!/usr/bin/python") || !strcmp(line, "#!/usr/bin/env python");
}

void enable_libpython_symbols(void *handle) {
#define PY_SLOT_BIND(slot, sym, type) cs_##slot = reinterpret_cast<type>(dlsym(handle, sym));
  PY_SLOTS(PY_SLOT_BIND)
#undef PY_SLOT_BIND
}

// What is installed beside this program: the run-time adapter and the
// support module's directory.
static const char kAdapterName[] = "libpython2compat.so";
static const char kBesideImportName[] = "python-import";

// name in the directory of this program when it is a file of that type (not
// a link), owned by root or by the program's owner, that no one can write
// who cannot also write the program; else "".
static std::string beside_program(const char *name, mode_t type) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  struct stat self, st;
  if (stat(exe, &self) != 0) return {};
  std::string path(exe);
  path.erase(path.rfind('/') + 1);
  path += name;
  if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type ||
      (st.st_uid != 0 && st.st_uid != self.st_uid) || (st.st_mode & 022 & ~self.st_mode) ||
      ((st.st_mode & 020) && st.st_gid != self.st_gid))
    return {};
  return path;
}

void load_python_runtime(void) {
  if (dlhandle) return;
  bool given = false;
#ifdef QUARN_TEST_HOOKS
  if (const char *p = QUARN_SEAM(QUARN_PYTHON_LIBRARY)) {
    python_library_path = p;
    given = true;
  }
#endif
  // Where the device's run-time is absent, the adapter over the installed
  // Python 3.
  struct stat st;
  if (!given && stat(python_library_path, &st) != 0) {
    static const std::string adapter = beside_program(kAdapterName, S_IFREG);
    if (!adapter.empty()) python_library_path = adapter.c_str();
  }
  dlhandle = dlopen(python_library_path, RTLD_NOW | RTLD_GLOBAL);
  if (dlhandle) enable_libpython_symbols(dlhandle);
}

const char *python_import_dir(void) {
  const char *dir = plat_path(kImportDir);
  struct stat st;
  if (stat(dir, &st) == 0) return dir;
  static const std::string beside = beside_program(kBesideImportName, S_IFDIR);
  return beside.empty() ? dir : beside.c_str();
}

static void symbol_missing(const char *fn) {
  xerr_error("'%s' symbol not found in '%s'", fn, python_library_path);
}

void *emit_symbol_error(const char *fn) {
  symbol_missing(fn);
  return nullptr;
}

void Initialize_python(void) {
  if (dbm_release_reserved_space) dbm_release_reserved_space();
  // The interpreter (in a script's child) takes SIGINT as its
  // KeyboardInterrupt and SIGTERM ends it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  // The interpreter takes no setting from the environment (PYTHONPATH,
  // PYTHONHOME, ... would choose the code a root process runs): the adapter
  // starts the run-time isolated (python/py2compat.c), and a run-time that
  // knows only the older flags gets them, the one above among them.
  // Unbuffered: what a script prints goes out as it prints it, in order
  // with the elements written for it.
  for (const char *flag :
       {"Py_IgnoreEnvironmentFlag", "Py_DontWriteBytecodeFlag", "Py_UnbufferedStdioFlag"})
    if (int *f = dlhandle ? static_cast<int *>(dlsym(dlhandle, flag)) : nullptr) *f = 1;
  if (!cs_Py_Initialize) {
    symbol_missing("Py_Initialize");
    return;
  }
  // sys.stdout is made on the descriptor of the C library's stdout: what
  // the script prints.
  FILE *own = stdout;
  stdout = python_child_script_stdout();
  cs_Py_Initialize();
  stdout = own;
  if (!cs_Py_InitModule) {
    symbol_missing("Py_InitModule");
    return;
  }
  cs_Py_InitModule("sxf", sxf_methods, nullptr, nullptr, PY_API_VERSION);
}

void Finalize_python(void) {
  if (!cs_PyErr_Occurred) {
    symbol_missing("PyErr_Occurred");
    return;
  }
  if (cs_PyErr_Occurred() && cs_PyErr_Print) cs_PyErr_Print();
  if (!cs_Py_Finalize) {
    symbol_missing("Py_Finalize");
    return;
  }
  cs_Py_Finalize();
}

static const char *const kSuperClasses[] = {"super-user",    "crv-super-user", "superuser",
                                            "crv-superuser", "Super User",     nullptr};

int plat_login_class(uid_t uid, char *buf, size_t size) {
  if (!size) return -1;
  buf[0] = '\0';
  struct passwd *pw = getpwuid(uid);
  if (!pw) return 0;
  FILE *fp =
      plat_fopen_fixed(QUARN_LOGIN_CLASS_PATH, QUARN_SEAM(QUARN_LOGIN_CLASS_FILE), "login classes");
  if (!fp) return 0;
  char line[QUARN_FIXED_LINE_MAX + 2];
  size_t nl = strlen(pw->pw_name);
  while (fgets(line, sizeof line, fp)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!strncmp(line, pw->pw_name, nl) && line[nl] == ':') {
      snprintf(buf, size, "%s", line + nl + 1);
      break;
    }
  }
  fclose(fp);
  return 0;
}

// The admission check on one descriptor: the file checked is the file run.
int python_script_open(const char *path, uint32_t flags) {
  if (!path) return -1;
  int fd = plat_open_verified(path, O_RDONLY | O_CLOEXEC | QUARN_O_VERIFY);
  if (fd >= 0) return fd;
  if (errno != QUARN_EAUTH) {
    xerr_error("open failed '%s': %s", path, plat_strerror(errno));
    return -1;
  }
  if (!(flags & RF_PYTHON_OK)) {
    xerr_warning("[edit system scripts language python] not configured");
    return -1;
  }
  if (process_euid != 0) {
    xerr_error("Don't have privileges to run %s", path);
    return -1;
  }
  fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    xerr_error("script '%s': not from standard path", path);
    return -1;
  }
  char cls[256];
  if (st.st_uid != 0 &&
      (plat_login_class(st.st_uid, cls, sizeof cls) != 0 || !str_in_list(cls, kSuperClasses))) {
    close(fd);
    xerr_error("File is neither owned by root nor by a super-user");
    return -1;
  }
  if (st.st_mode & 022) {
    close(fd);
    xerr_error("Unsigned python script should not be writeable by a user, other than the owner");
    return -1;
  }
  return fd;
}

int python_script_allowed(const char *path, uint32_t flags) {
  int fd = python_script_open(path, flags);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

// A parameter's value without the quotes add_param put around it.
static std::string unquoted(const char *v) {
  size_t n = v ? strlen(v) : 0;
  return n < 2 ? std::string() : std::string(v + 1, n - 2);
}

static const char **params_start(const char **params) {
  if (params && params[0] && params[1] && !strcmp(params[0], "verbosity")) return params + 2;
  return params;
}

// The argument vector's strings live for the run.
static std::vector<std::string> argv_store;

int python_set_argv(const char **params, char **argv, int kind) {
  int argc = 1;
  argv_store.clear();
  argv_store.reserve(64);
  for (const char **p = params_start(params); p && p[0] && p[1]; p += 2) {
    bool dash = kind == PY_KIND_OP || kind == PY_KIND_EVENT || kind == PY_KIND_SNMP;
    argv_store.push_back(dash ? std::string("-") + p[0] : std::string(p[0]));
    argv_store.push_back(unquoted(p[1]));
  }
  for (auto &s : argv_store)
    argv[argc++] = s.data();
  argv[argc] = nullptr;
  if (!cs_Py_SetProgramName) {
    symbol_missing("Py_SetProgramName");
    return 1;
  }
  cs_Py_SetProgramName(argv[0]);
  if (!cs_PySys_SetArgv) {
    symbol_missing("PySys_SetArgv");
    return 1;
  }
  cs_PySys_SetArgv(argc, argv);
  return 0;
}

static size_t param_count(const char **params) {
  size_t n = 0;
  for (const char **p = params; p && *p; p++)
    n++;
  return n;
}

int write_vex_pid_file(const char *path, const char **params) {
  INSIST(path != NULL);
  // The pid file is ours alone and is never written through a link.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    xerr_error("open failed: %s: %s", path, plat_strerror(errno));
    return 1;
  }
  fchmod(fd, 0600);
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    close(fd);
    return 1;
  }
  fprintf(fp, "%d:", int(getpid()));
  for (const char **p = params; p && p[0] && p[1]; p += 2)
    fprintf(fp, "%s %s ", p[0], unquoted(p[1]).c_str());
  fputc('\n', fp);
  fflush(fp);
  int rc = 0;
  if (fsync(fileno(fp)) != 0) {
    xerr_error("vex file sync failed: %s(%d)", plat_strerror(errno), errno);
    rc = 1;
  }
  fclose(fp);
  return rc;
}

// Weak stand-in of the extension-service mode's check: the recorded process
// has ended when the file is empty or names no live process.
__attribute__((weak)) int read_vex_pid_file(const char *path, const char *, int) {
  FILE *fp = fopen(path, "re");
  if (!fp) return 1;
  long pid = 0;
  int got = fscanf(fp, "%ld:", &pid);
  fclose(fp);
  return got != 1 || pid <= 0 || (kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

// Inserts dirs at the front of sys.path, in order; false on the first
// failure (reported).
static bool path_insert(const std::vector<std::string> &dirs, bool commit) {
  if (!cs_PySys_GetObject) return symbol_missing("PySys_GetObject"), false;
  if (!cs_PyString_FromString) return symbol_missing("PyString_FromString"), false;
  if (!cs_PyList_Insert)
    return symbol_missing(commit ? "cs_PyList_Insert" : "PyList_Insert"), false;
  py_object_t *path = cs_PySys_GetObject("path");
  for (auto &d : dirs) {
    py_object_t *s = cs_PyString_FromString(d.c_str());
    if (!path || !s || cs_PyList_Insert(path, 0, s) != 0) {
      xerr_error("sys.path.insert(0) failed %s", d.c_str());
      return false;
    }
  }
  return true;
}

// The support module; a failed import fails the run.
static bool import_support(bool quiet) {
  if (!cs_PyImport_ImportModule) return true;
  if (cs_PyImport_ImportModule("quarn")) return true;
  if (!quiet) xerr_error("Unable to import 'quarn.pyc'");
  return false;
}

static std::string grpc_services_dir(void) {
  static const char *const dirs[] = {"/opt/lib/python2.7/site-packages/crvn/vex/grpc_services/",
                                     "/usr/lib/python2.7/site-packages/crvn/vex/grpc_services/"};
  struct stat st;
  for (const char *d : dirs)
    if (stat(plat_path(d), &st) == 0) return plat_path(d);
  return std::string();
}

// Runs the script on fd. In a script's child the start is marked: the
// parent then opens python-script-results where the mode has it.
static int run_file(int fd, const char *path) {
  FILE *fp = fdopen(fd, "r");
  if (!fp) {
    xerr_error("open failed: %s: %s", path, plat_strerror(errno));
    close(fd);
    return 1;
  }
  if (!cs_PyRun_SimpleFile) {
    symbol_missing("PyRun_SimpleFile");
    fclose(fp);
    return 1;
  }
  python_child_script_starts();
  fflush(stdout);
  int rc = cs_PyRun_SimpleFile(fp, path);
  fflush(stdout);
  fclose(fp);
  return rc;
}

int do_run_python_commit_script(const char *name, uint32_t flags) {
  char path[1024];
  // A path cut at the buffer's end would name another file.
  int len = snprintf(path, sizeof path, "%s/%s", scriptruns_dir, name);
  int fd = len > 0 && size_t(len) < sizeof path ? python_script_open(path, flags) : -1;
  if (fd < 0) {
    xerr_error("Unable to run Python script '%s'", name);
    return 1;
  }
  Initialize_python();
  if (direct_access) {
    xerr_warning("[edit system scripts commit direct-access] configured");
    xerr_error("Unable to run Python script '%s'", name);
    close(fd);
    return 1;
  }
  xerr_progress(0, "running python commit script '%s'", name);
  snprintf(record_filename, sizeof record_filename, "commit-%s", name);
  if (char *dot = strrchr(record_filename + 7, '.')) *dot = '\0';
  char *argv[2] = {path, nullptr};
  if (!cs_Py_SetProgramName) {
    symbol_missing("cs_Py_SetProgramName");
    close(fd);
    return 1;
  }
  cs_Py_SetProgramName(path);
  if (!cs_PySys_SetArgv) {
    symbol_missing("PySys_SetArgv");
    close(fd);
    return 1;
  }
  cs_PySys_SetArgv(1, argv);
  std::string dir =
      (flags & RF_TRANSLATION) ? plat_path("/var/db/scripts/translation/") : scriptruns_dir;
  if (!path_insert({python_import_dir(), dir}, true) || !import_support(false)) {
    xerr_error("Unable to run Python script '%s'", name);
    close(fd);
    return 1;
  }
  xerr_progress(0, "processing commit script '%s'", name);
  // The parent that waits for this child closes the element and reports a
  // failure ("commit script failed").
  return run_file(fd, path);
}

namespace {

// What tells the runners of the other kinds apart.
struct runner_row {
  const char *open_fmt, *run_fmt; // progress lines, or null
  const char *fail_fmt;           // report of a non-zero result, or null
  const char *stop_kind;          // the kind a stop report names
  bool element;                   // the run sits in python-script-results; else
                                  // what the script prints is not in the results
};

std::vector<std::string> search_path(int kind) {
  std::vector<std::string> dirs = {python_import_dir()};
  switch (kind) {
  case PY_KIND_OP:
  case PY_KIND_EVENT:
    dirs.push_back(op_dir);
    dirs.push_back(event_dir);
    break;
  case PY_KIND_SNMP:
    dirs.push_back(snmp_dir);
    break;
  case PY_KIND_ACTION:
    dirs.push_back(plat_path("/var/run/scripts/action/"));
    break;
  case PY_KIND_VEX: {
    dirs.push_back(plat_path("/var/run/scripts/vex/"));
    std::string g = grpc_services_dir();
    if (!g.empty()) dirs.push_back(g);
    break;
  }
  }
  return dirs;
}

const runner_row &row_of(int kind) {
  static const runner_row rows[] = {
      {nullptr, nullptr, "op script failed: %s", "op", true},
      {nullptr, nullptr, "event script failed: %s", "event", true},
      {"opening snmp script '%s'", "running snmp script '%s'", "snmp script failed: %s", "snmp",
       false},
      {"opening vex script '%s'", "running vex script '%s'", nullptr, "vex", true},
      {"opening action script '%s'", "running action script '%s'", nullptr, "action", true},
      {nullptr, nullptr, "op script failed: %s", "op", false}, // the completion's import
  };
  return rows[kind >= 1 && kind <= PY_KIND_COMPLETE ? kind - 1 : 0];
}

// Privileges of action and vex scripts; false when none could be taken.
bool switch_privileges(int kind, const char *user) {
  if (!user) {
    if (priv_nobody_python()) return true;
    xerr_error("unable to release privileges");
    return false;
  }
  if (kind == PY_KIND_ACTION) {
    if (privileges_become_realuser(user) || priv_nobody_python()) {
      ctrace(trace_file, TR_EVENTS, "YANG action script running with user: %s", user);
      return true;
    }
    xerr_error("unable to release privileges: %s", user);
    return false;
  }
  if (privileges_become_realuser(user)) {
    ctrace(trace_file, TR_EVENTS, "extension-service running with user: %s", user);
    return true;
  }
  xerr_error("unable to run with user privileges: %s", user);
  return false;
}

struct vex_threads {
  bool on = false;
  void *thread_state = nullptr;
  int gil = 0;
  void start() {
    if (!cs_PyEval_InitThreads || !cs_PyEval_SaveThread || !cs_PyGILState_Ensure ||
        !cs_PyGILState_Release || !cs_PyEval_RestoreThread)
      return;
    cs_PyEval_InitThreads();
    thread_state = cs_PyEval_SaveThread();
    gil = cs_PyGILState_Ensure();
    on = true;
  }
  void stop() {
    if (!on) return;
    cs_PyGILState_Release(gil);
    cs_PyEval_RestoreThread(thread_state);
    on = false;
  }
};

// What the runner reports once the script ended.
void report_end(int kind, const char *name, const char *path, int rc) {
  const runner_row &row = row_of(kind);
  if (rc && row.fail_fmt) xerr_error(row.fail_fmt, kind == PY_KIND_SNMP ? path : name);
  if (kind == PY_KIND_ACTION)
    xerr_progress(0, "YANG action script '%s' exited with return: %d", path, rc);
  if (kind == PY_KIND_VEX)
    xerr_progress(0, "Extension service '%s' exited with return: %d", record_filename, rc);
}

// The vex runner's record name: the script's base name up to its last ".".
void set_vex_record(const char *name) {
  const char *base = strrchr(name, '/');
  snprintf(record_filename, sizeof record_filename, "%s", base ? base + 1 : name);
  if (char *dot = strrchr(record_filename, '.')) *dot = '\0';
}

// The run up to the script's end, where the script runs.
int run_script_here(const char *name, const char *path, int kind, const char **params,
                    uint32_t flags, const char *user) {
  const runner_row &row = row_of(kind);
  const char *shown = kind == PY_KIND_ACTION ? path : name;
  int fd = python_script_open(path, flags);
  if (fd < 0) {
    xerr_error("Unable to run Python script '%s'", shown);
    return 1;
  }
  Initialize_python();
  vex_threads threads;
  if (kind == PY_KIND_VEX) threads.start();
  auto end = [&](int rc) {
    threads.stop();
    Finalize_python();
    return rc;
  };
  std::vector<char *> argv(param_count(params) + 2, nullptr);
  std::string argv0 = path;
  argv[0] = argv0.data();
  // A failed insertion fails the run in every runner; it no longer ends
  // the process.
  if (!path_insert(search_path(kind), false)) {
    close(fd);
    return end(1);
  }
  if (!import_support(invoke_debugger)) {
    // A run whose support module is missing has not run: it fails.
    close(fd);
    return end(1);
  }
  if (row.open_fmt) xerr_progress(0, row.open_fmt, path);
  if (row.run_fmt) xerr_progress(0, row.run_fmt, kind == PY_KIND_VEX ? name : shown);
  if (python_set_argv(params, argv.data(), kind)) {
    close(fd);
    return end(1);
  }
  if (kind == PY_KIND_VEX) {
    std::string pid_file = std::string(plat_path("/var/run/")) + "vex_" + record_filename + ".pid";
    struct stat st;
    if (lstat(pid_file.c_str(), &st) == 0) {
      if (read_vex_pid_file(pid_file.c_str(), record_filename, 0) == 1) {
        unlink(pid_file.c_str());
      } else {
        xerr_warning("Extension-service application '%s' is already running", name);
        close(fd);
        return end(1);
      }
    }
    if (write_vex_pid_file(pid_file.c_str(), params)) {
      close(fd);
      return end(1);
    }
  }
  if ((kind == PY_KIND_ACTION || kind == PY_KIND_VEX) && !switch_privileges(kind, user)) {
    close(fd);
    return end(1);
  }
  return end(run_file(fd, path));
}

struct child_job {
  const char *name, *path;
  int kind;
  const char **params;
  uint32_t flags;
  const char *user;
  int (*setup)(void *);
  void *setup_arg;
};

int child_body(void *arg) {
  const child_job &j = *static_cast<child_job *>(arg);
  if (j.setup && j.setup(j.setup_arg)) return 1;
  return run_script_here(j.name, j.path, j.kind, j.params, j.flags, j.user);
}

// One engine for the op, event, SNMP, action and vex runners: the script
// runs in a child.
int run_script(const char *name, const char *path, int kind, const char **params, uint32_t flags,
               const char *user, int (*setup)(void *) = nullptr, void *setup_arg = nullptr) {
  if (kind == PY_KIND_VEX) set_vex_record(name);
  child_job job = {name, path, kind, params, flags, user, setup, setup_arg};
  return python_run_in_child(kind, name, path, child_body, &job);
}

} // namespace

int python_run_in_child(int kind, const char *name, const char *path, int (*body)(void *),
                        void *arg) {
  const runner_row &row = row_of(kind);
  py_child_end_t end;
  if (python_child_run(body, arg, row.element ? nullptr : row.stop_kind, &end) != 0) {
    xerr_error("Unable to run Python script '%s'", kind == PY_KIND_ACTION ? path : name);
    return 1;
  }
  if (end.stop) {
    run_stop_report(row.stop_kind, name);
    return 1;
  }
  if (end.started) report_end(kind, name, path, end.rc);
  return end.rc;
}

int python_run_op_script(const char *name, const char *path, int kind, const char **params,
                         uint32_t flags, int (*setup)(void *), void *arg) {
  if (kind != PY_KIND_EVENT && kind != PY_KIND_SNMP) kind = PY_KIND_OP;
  return run_script(name, path, kind, params, flags, nullptr, setup, arg);
}

int do_run_python_op_script(const char *name, const char *path, int kind, const char **params,
                            uint32_t flags) {
  return python_run_op_script(name, path, kind, params, flags, nullptr, nullptr);
}

int do_run_python_snmp_script(const char *name, const char *path, int, const char **params,
                              uint32_t flags) {
  return run_script(name, path, PY_KIND_SNMP, params, flags, nullptr);
}

int do_run_python_action_script(const char *path, const char **params, uint32_t flags, int,
                                const char *user) {
  return run_script(path, path, PY_KIND_ACTION, params, flags, user);
}

int do_run_python_vex_script(const char *name, const char *path, const char **params,
                             uint32_t flags, int, const char *user) {
  return run_script(name, path, PY_KIND_VEX, params, flags, user);
}

} // extern "C"
