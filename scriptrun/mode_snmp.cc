// SNMP mode: a script answers one get or get-next request.
#include <unistd.h>

#include <cstring>
#include <string>

#include "modes.h"
#include "quarn/logging.h"
#include "quarn/proc.h"
#include "quarn/vorm.h"

namespace {

// Answers one SNMP request by running a script found below the SNMP directory. The request comes
// from the arguments, not from standard input: a stylesheet gets it as a small document, where
// operation 1 becomes "get-next" and other non-negative values "get", while a Python script finds
// it in global variables. run_snmp opens and checks the script, then picks the branch. The
// stylesheet branch runs with lowered privileges and prints the answer as three lines; the Python
// branch leaves the user switch to the script's child.
xmlDocPtr snmp_input(const args_t *args) {
  xmlDocPtr doc = lx_document_create("snmp-script-input");
  xmlNodePtr root = lx_document_root(doc);
  if (root && args->a_oid && args->a_oid_op >= 0) {
    xmlNewTextChild(root, nullptr, BAD_CAST "snmp-action",
                    BAD_CAST(args->a_oid_op == 1 ? "get-next" : "get"));
    xmlNewTextChild(root, nullptr, BAD_CAST "snmp-oid", BAD_CAST args->a_oid);
  }
  return doc;
}

// Takes over fd and closes it on both ways out. It leaves privileges alone: snmp_xslt lowers them
// before the call and restores them after, so any return from here is covered.
int snmp_xslt_lowered(int fd, const char *name, const args_t *args, xmlSaveCtxtPtr out) {
  add_param("script", name);
  xmlDocPtr input = snmp_input(args);
  lx_trace_document(input, "snmp script input");
  lx_parser_init();
  ext_register_all();
  xerr_progress(0, "reading %s script '%s'", args->a_mode, name);
  vormEnable(1);
  xsltStylesheetPtr style = lx_style_read_fd(fd, name);
  xmlDocPtr res = style ? lx_run_stylesheet(style, input, script_params) : nullptr;
  // The descriptor is needed only for reading the stylesheet, so one close here serves success and
  // failure alike.
  close(fd);
  if (!res) {
    vormEnable(0);
    // style tells the two failures apart: null means the script could not be read, otherwise the
    // transformation itself gave no result.
    xerr_error(style ? "stylesheet failed: %s" : "error reading stylesheet: %s", name);
    if (style) xsltFreeStylesheet(style);
    lx_document_free(input);
    lx_parser_done();
    return 1;
  }
  lx_trace_document(res, "%s script output", args->a_mode);
  xerr_progress(0, "inspecting %s output '%s'", args->a_mode, name);
  std::string oid, type, value;
  // Marks which of OID (0), type (1) and value (2) were seen, apart from their text, so an element
  // that is present but empty still counts and prints as a blank line.
  bool have[3] = {};
  for (xmlNodePtr c = result_children(res); c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const char *n = lx_node_name(c);
    const char *v = lx_node_value(c);
    int k = !strcmp(n, "snmp-oid")     ? 0
            : !strcmp(n, "snmp-type")  ? 1
            : !strcmp(n, "snmp-value") ? 2
                                       : -1;
    // Other elements are traced and passed over; they do not spoil the answer.
    if (k < 0) {
      lx_trace_node(c, "Unwanted ouput of %s script ignoring", args->a_mode);
      continue;
    }
    (k == 0 ? oid : k == 1 ? type : value) = v ? v : "";
    have[k] = true;
  }
  if (have[0] && have[1] && have[2]) {
    xerr_progress(0, "%s triggered for oid = %s, with type = %s, and with value = %s", name,
                  oid.c_str(), type.c_str(), value.c_str());
    fflush(stdout);
    printf("%s\n%s\n%s\n", oid.c_str(), type.c_str(), value.c_str());
    fflush(stdout);
  }
  (void)out;
  vormEnable(0);
  xsltFreeStylesheet(style);
  lx_document_free(res);
  lx_document_free(input);
  xerr_progress(0, "finished %s script '%s'", args->a_mode, name);
  lx_parser_done();
  return 0;
}

int snmp_xslt(int fd, const char *name, const args_t *args, xmlSaveCtxtPtr out) {
  // On failure snmp_xslt_lowered is not reached, so fd has to be closed here.
  if (!priv_nobody()) {
    close(fd);
    xerr_error("unable to release privileges");
    return 1;
  }
  int rc = snmp_xslt_lowered(fd, name, args, out);
  priv_restore();
  return rc;
}

// The user an SNMP script runs as, taken in the script's child (this
// process keeps its rights, so the script cannot end it); 1 after the error
// when it could not be taken.
int snmp_python_user(void *) {
  // A configured user that cannot be taken is an error; there is no fallback to nobody, which is
  // used only when no user is configured.
  bool ok = script_user_name ? privileges_become_realuser(script_user_name) != 0
                             : priv_nobody_python() != 0;
  if (ok) return 0;
  xerr_error("unable to release privileges");
  return 1;
}

int snmp_python(const char *name, const char *path, const args_t *args) {
  load_python_runtime();
  if (!dlhandle) return mode_no_python("Unable to run Python script: %s", name);
  // The callback and the runner get no request argument, so these globals must be filled in before
  // the script is started.
  snmp_script = name;
  snmp_script_action = args->a_oid_op;
  snmp_script_oid = args->a_oid;
  process_euid = geteuid();
  xerr_progress(0, "reading %s script '%s'", args->a_mode, name);
  int rc = python_run_op_script(name, path, PY_KIND_SNMP, script_params, args->a_flags,
                                snmp_python_user, nullptr);
  mode_python_done(args->a_mode, name, rc);
  return rc;
}

} // namespace

extern "C" {

int run_snmp(args_t *args) {
  // Done ahead of the choice between Python and stylesheet, because both are handed script_params.
  set_global_params(0);
  xmlSaveCtxtPtr out = lx_output_open_fd(STDOUT_FILENO);
  INSIST_MSG(out != NULL, "output != NULL");
  if (args->a_prefix) apply_prefix_rule(args->a_prefix, snmp_dir, sizeof snmp_dir);
  if (!args->a_file) {
    xerr_error("missing script filename");
    lx_output_close(out);
    return 1;
  }
  const char *name = args->a_file;
  char path[2048];
  // Stays 1 when the path cannot be built, the script cannot be opened or the digests do not
  // match; only a script that ran replaces it.
  int rc = 1;
  // The script run is always the one below the SNMP directory; digests are
  // of that file, the one run.
  if (mode_join(path, sizeof path, snmp_dir, name)) {
    int fd = mode_open_script(path, args->a_mode);
    if (fd >= 0 && mode_check_digests(fd, path, args)) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      xerr_progress(0, "running %s script '%s'", args->a_mode, name);
      xerr_progress(0, "opening %s script '%s'", args->a_mode, path);
      // Python is started by path, so fd is closed first; the stylesheet branch passes fd on and
      // no longer owns it.
      if (is_script_python(path)) {
        close(fd);
        rc = snmp_python(name, path, args);
      } else {
        rc = snmp_xslt(fd, name, args, out);
      }
    }
  }
  lx_output_close(out);
  return rc;
}

} // extern "C"
