// Completion mode: the arguments an operational script declares.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "modes.h"
#include "quarn/logging.h"
#include "quarn/vorm.h"

namespace {

void emit_candidate(const char *name, const char *help, const char *partial,
                    const char *const *given) {
  if (!name) return;
  if (partial && strncmp(name, partial, strlen(partial)) != 0) return;
  if (str_in_list(name, given)) return;
  const xml_tag_t *item = mode_tag("expand-item");
  xml_send_open(nullptr, item, XML_SEND_OPEN, nullptr);
  xml_send_all(nullptr, mode_tag("name"), 0, nullptr, name);
  xml_send_all(nullptr, mode_tag("help"), 0, nullptr, help ? help : "");
  xml_send_open(nullptr, mode_tag("expandable"), XML_SEND_EMPTY, nullptr);
  xml_send_close(nullptr, item, XML_SEND_OPEN);
}

int complete_xslt(int fd, const char *name, const char *partial, const char *const *given) {
  set_global_params(0);
  lx_parser_init();
  ext_register_all();
  vormEnable(1);
  xmlDocPtr doc = lx_document_read_fd(fd, name);
  if (!doc) {
    vormEnable(0);
    xerr_error("error reading stylesheet: %s", name);
    lx_parser_done();
    return 1;
  }
  xmlNodePtr root = lx_document_root(doc);
  INSIST_MSG(root != NULL, "root != NULL");
  xmlNodeSetPtr set = lx_xpath_select(doc, root, "xsl:variable[@name='arguments']/argument");
  vormEnable(0);
  int cursor = 0;
  for (xmlNodePtr n; (n = lx_nodeset_next(set, &cursor));)
    emit_candidate(lx_node_child_value(n, "name"), lx_node_child_value(n, "description"), partial,
                   given);
  if (set) xmlXPathFreeNodeSet(set);
  lx_document_free(doc);
  lx_parser_done();
  return 0;
}

// The interpreter functions completion uses, in the order they are needed.
const char *const py_names[] = {
    "PySys_GetObject",        "PyString_FromString",    "PyList_Insert", "PyImport_ImportModule",
    "PyObject_HasAttrString", "PyObject_GetAttrString", "PyDict_Keys",   "PyList_Size",
    "PyString_AsString",      "PyList_GetItem",         "PyDict_GetItem"};
enum {
  SYS_GET,
  STR_FROM,
  LIST_INSERT,
  IMPORT,
  HAS_ATTR,
  GET_ATTR,
  KEYS,
  SIZE,
  AS_STR,
  GET_ITEM,
  DICT_GET,
  N_PY
};

struct complete_job {
  const char *name, *path, *partial;
  const char *const *given;
  uint32_t flags;
  void *const *fn;
};

// In the script's child: the irreversible switch, the admission check the
// runners make, the import, and the declared arguments.
int complete_child(void *arg) {
  const complete_job &j = *static_cast<const complete_job *>(arg);
  if (!priv_nobody_python()) {
    xerr_error("unable to release privileges");
    return 1;
  }
  int fd = python_script_open(j.path, j.flags);
  if (fd < 0) {
    xerr_error("Unable to run Python script '%s'", j.name);
    return 1;
  }
  Initialize_python();
  using obj = void *;
  auto sys_get = reinterpret_cast<obj (*)(const char *)>(j.fn[SYS_GET]);
  auto str_from = reinterpret_cast<obj (*)(const char *)>(j.fn[STR_FROM]);
  auto insert = reinterpret_cast<int (*)(obj, long, obj)>(j.fn[LIST_INSERT]);
  auto import = reinterpret_cast<obj (*)(const char *)>(j.fn[IMPORT]);
  auto has_attr = reinterpret_cast<int (*)(obj, const char *)>(j.fn[HAS_ATTR]);
  auto get_attr = reinterpret_cast<obj (*)(obj, const char *)>(j.fn[GET_ATTR]);
  auto keys = reinterpret_cast<obj (*)(obj)>(j.fn[KEYS]);
  auto size = reinterpret_cast<long (*)(obj)>(j.fn[SIZE]);
  auto as_str = reinterpret_cast<const char *(*)(obj)>(j.fn[AS_STR]);
  auto get_item = reinterpret_cast<obj (*)(obj, long)>(j.fn[GET_ITEM]);
  auto dict_get = reinterpret_cast<obj (*)(obj, obj)>(j.fn[DICT_GET]);
  // The import finds the module in the directory of the file checked, so
  // that the file checked is the one that runs (the operational directory
  // for a name without "/").
  const char *slash = strrchr(j.path, '/');
  std::string dir = !slash ? "." : slash == j.path ? "/" : std::string(j.path, slash);
  int rc = 0;
  obj sys_path = sys_get("path");
  if (!sys_path || insert(sys_path, 0, str_from(dir.c_str())) != 0 ||
      insert(sys_path, 0, str_from(python_import_dir())) != 0) {
    xerr_error("cannot set the Python module path");
    rc = 1;
  } else {
    mode_set_record("", j.path);
    python_child_script_starts();
    obj mod = import(record_filename);
    // A SystemExit out of the import fails it like any exception: the
    // interpreter's end would otherwise take the process with it.
    auto exit_class = reinterpret_cast<obj *>(dlsym(dlhandle, "PyExc_SystemExit"));
    if (!mod && exit_class && cs_PyErr_Occurred && cs_PyErr_Fetch &&
        cs_PyErr_Occurred() == *exit_class) {
      py_object_t *type, *value, *trace;
      cs_PyErr_Fetch(&type, &value, &trace);
    }
    if (mod && has_attr(mod, "arguments")) {
      obj dict = get_attr(mod, "arguments");
      obj list = dict ? keys(dict) : nullptr;
      long n = list ? size(list) : 0;
      for (long i = 0; i < n; i++) {
        obj key = get_item(list, i);
        obj value = key ? dict_get(dict, key) : nullptr;
        // Listed by the parent: nothing the script writes is taken for one.
        const char *name = key ? as_str(key) : nullptr;
        if (name) python_child_item(name, value ? as_str(value) : "");
      }
    }
  }
  Finalize_python();
  close(fd);
  return rc;
}

// The Python branch: the interpreter functions it needs, then the import in
// a child as every Python script runs.
int complete_python(const char *name, const char *path, const char *partial,
                    const char *const *given, uint32_t flags) {
  load_python_runtime();
  void *fn[N_PY] = {};
  for (int i = 0; i < N_PY; i++) {
    fn[i] = dlhandle ? dlsym(dlhandle, py_names[i]) : nullptr;
    if (!fn[i]) {
      xerr_error("'%s' symbol not found in '%s'", py_names[i], python_library_path);
      return 1;
    }
  }
  complete_job job = {name, path, partial, given, flags, fn};
  int rc = python_run_in_child(PY_KIND_COMPLETE, name, path, complete_child, &job);
  python_child_items(
      [](void *ctx, const char *item, const char *help) {
        const complete_job &j = *static_cast<const complete_job *>(ctx);
        emit_candidate(item, help, j.partial, j.given);
      },
      &job);
  return rc;
}

} // namespace

extern "C" {

int run_complete(args_t *args) {
  const char *partial = args->a_argv && args->a_argv[0] ? args->a_argv[0] : nullptr;
  xmlSaveCtxtPtr out = lx_output_open_fd(STDOUT_FILENO);
  INSIST_MSG(out != NULL, "output != NULL");
  if (args->a_prefix) {
    // The operational directory only; the path table stays as it is.
    char buf[1024];
    snprintf(buf, sizeof buf, "%s%s", args->a_prefix, scripts_dir ? scripts_dir : op_dir);
    size_t n = strlen(buf);
    if (n > 1 && buf[n - 1] == '/') buf[n - 1] = '\0';
    snprintf(op_dir, sizeof op_dir, "%s", buf);
  }
  int rc = 1;
  char path[2048];
  int fd = -1;
  // Restored at the end, also after a switch that failed half-way.
  bool lowered = args->a_file != nullptr;
  if (!args->a_file) {
    xerr_error("missing script filename");
  } else if (!priv_nobody()) {
    xerr_error("unable to release privileges");
  } else if (args->a_file[0] == '/' ? snprintf(path, sizeof path, "%s", args->a_file) > 0
                                    : mode_join(path, sizeof path, op_dir, args->a_file)) {
    xerr_progress(0, "opening op script '%s'", path);
    fd = mode_open_script(path, "op");
  }
  if (fd >= 0) {
    xerr_progress(0, "reading op script '%s'", args->a_file);
    const char *const *given = args->a_params;
    if (is_script_python(path)) {
      close(fd);
      // The child takes its user for good: it starts with the rights back.
      priv_restore();
      lowered = false;
      rc = complete_python(args->a_file, path, partial, given, args->a_flags);
    } else {
      rc = complete_xslt(fd, args->a_file, partial, given);
      close(fd);
    }
  }
  if (lowered) priv_restore();
  lx_output_close(out);
  return rc;
}

} // extern "C"
