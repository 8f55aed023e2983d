// Operational, event, action and completion modes: one script named by -f.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "modes.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/proc.h"
#include "quarn/vorm.h"

// Runs a script against an XML document from standard input and writes the elements of its result
// to standard output. An op or event run is a loop: an "op" element in the result names the next
// script, which gets the same input, until a result names none, a Python script has run or
// something fails. An action runs one script. Scripts are opened and their digests checked before
// privileges are lowered for the first stylesheet; Python scripts are handed on by path instead.
// The helpers share the Vorm switch, the script parameters and the stop signal, so the order of
// their calls matters.
#define WEAK __attribute__((weak))

namespace {

// These numbers are passed on to read_input_document and the Python runners, so they cannot be
// renumbered here alone.
enum { KIND_OP = 1, KIND_EVENT = 2, KIND_ACTION = 5 };

// Scripts an op or event chain may run, the first included.
const size_t kChainMax = 32;

// The files a chain has run: one that comes again is a loop.
struct Chain {
  // Device and inode pairs, so a file reached again under another name or through a link is still
  // recognised.
  std::vector<std::pair<dev_t, ino_t>> ran;

  // False (after the error) when the script on fd may not run next.
  bool admit(int fd, const char *mode, const char *name) {
    // The identity comes from the open descriptor, not from the path, so it is that of the very
    // file about to be read.
    struct stat st;
    if (fstat(fd, &st) != 0) {
      xerr_error("could not open %s script: %s: %s", mode, name, plat_strerror(errno));
      return false;
    }
    for (const auto &r : ran)
      if (r.first == st.st_dev && r.second == st.st_ino) {
        xerr_error("%s script chain loops: '%s' has already run", mode, name);
        return false;
      }
    // Checked before the script is added: with 32 entries the next one is refused as "script 33 of
    // at most 32". A repeat at that point is reported as a loop, since that test comes first.
    if (ran.size() >= kChainMax) {
      xerr_error("%s script chain too long: '%s' would be script %zu of at most %zu", mode, name,
                 ran.size() + 1, kChainMax);
      return false;
    }
    ran.emplace_back(st.st_dev, st.st_ino);
    return true;
  }
};

// A null or empty name counts as a failed switch and is not tried.
bool become_user(const char *user) {
  return user && *user && privileges_become_realuser(user) != 0;
}

// The user an op or event script runs as, taken in the script's child; 1
// after the error when none could be taken.
int python_op_user(void *arg) {
  int kind = *static_cast<const int *>(arg);
  // A user configured for the script wins over the client's user. When neither is set, both kinds
  // run with the rights priv_nobody_python gives.
  const char *user = script_user_name ? script_user_name : client_user_name;
  bool ok;
  if (user) {
    ok = become_user(user);
    // The fallbacks differ by kind. An op script whose user cannot be taken tries the remote user
    // from the authentication data and otherwise fails; it does not drop to nobody. An event
    // script does drop to nobody.
    if (!ok && kind == KIND_OP) {
      char remote[65] = "";
      if (ext_extract_authinfo("user", remote, sizeof remote) == 0 && *remote) {
        ctrace(trace_file, TR_EVENTS, "op script running with remote user: '%s' privileges",
               remote);
        ok = become_user(remote);
      }
    } else if (!ok) {
      ok = priv_nobody_python() != 0;
    }
  } else {
    ok = priv_nobody_python() != 0;
  }
  if (!ok) {
    xerr_error("unable to release privileges");
    return 1;
  }
  return 0;
}

// A Python script of the op or event kind: the runner, with the user switch
// in the script's child (this process keeps its rights, so the script
// cannot end it).
int run_python_op(const char *name, const char *path, int kind, const args_t *args) {
  if (!dlhandle) return mode_no_python("Unable to run Python script: '%s'", name);
  int rc =
      python_run_op_script(name, path, kind, script_params, args->a_flags, python_op_user, &kind);
  mode_python_done(args->a_mode, name, rc);
  return rc;
}

// Reads and applies the stylesheet on fd; nullptr after the error.
xmlDocPtr apply_script(int fd, const char *name, xmlDocPtr input, xsltStylesheetPtr *style) {
  // On success Vorm stays enabled and the caller owns both the result and *style; it must switch
  // Vorm off and free them. On failure both are already dealt with here, and *style is null.
  vormEnable(1);
  *style = lx_style_read_fd(fd, name);
  if (!*style) {
    vormEnable(0);
    xerr_error("error reading stylesheet: %s", name);
    return nullptr;
  }
  xmlDocPtr res = lx_run_stylesheet(*style, input, script_params);
  if (!res) {
    vormEnable(0);
    xsltFreeStylesheet(*style);
    *style = nullptr;
    // When a stop signal ended the run, the message is left to stopped(), which callers ask next,
    // so that only one report comes out.
    if (!run_stop_signal) xerr_error("stylesheet failed: %s", name);
  }
  return res;
}

// A script that a stop ended: its result is not used. True after the report.
bool stopped(const char *mode, const char *name, xmlDocPtr res, xsltStylesheetPtr style) {
  // When this returns true it has freed res and style and switched Vorm off, so the caller must
  // not touch them again.
  if (!run_stop_signal) return false;
  vormEnable(0);
  if (style) xsltFreeStylesheet(style);
  lx_document_free(res);
  run_stop_report(mode, name);
  return true;
}

// Copies the result's element children to standard output but those named
// skip; the value of the last one named skip goes to *kept when given.
void copy_results(xmlSaveCtxtPtr out, xmlDocPtr res, const char *skip, std::string *kept,
                  bool *have_kept) {
  for (xmlNodePtr c = result_children(res); c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    // An element named skip is an instruction, not output. A later one overwrites an earlier one,
    // and one without text stores "" but still sets *have_kept.
    if (!strcmp(lx_node_name(c), skip)) {
      if (kept) {
        const char *v = lx_node_value(c);
        *kept = v ? v : "";
        *have_kept = true;
      }
      continue;
    }
    lx_output_node_unflushed(out, c);
    lx_trace_node(c, "results of %s script", mode_name);
  }
  xmlSaveFlush(out); // one write for the copied elements, before what follows
}

} // namespace

extern "C" {

int run_op_event(args_t *args) {
  int kind = !strcmp(args->a_mode, "event") ? KIND_EVENT : KIND_OP;
  const char *prefix = kind == KIND_EVENT ? "ev-" : "op-";
  if (kind == KIND_OP && no_custom_handlers) mode_send_pipe("no-custom-handlers");
  xmlSaveCtxtPtr out = lx_output_open_fd(STDOUT_FILENO);
  INSIST_MSG(out != NULL, "output != NULL");
  // Points at the global directory itself, so a prefix changes it for all scripts of the chain.
  char *dir = kind == KIND_EVENT ? event_dir : op_dir;
  if (args->a_prefix) apply_prefix_rule(args->a_prefix, dir, sizeof op_dir);
  process_euid = geteuid();
  if (!args->a_file) {
    xerr_error("missing script filename");
    lx_output_close(out);
    return 1;
  }
  lx_parser_init();
  ext_register_all();
  std::string name = args->a_file;
  xmlDocPtr input = nullptr; // read once: every script of a chain gets it
  int rc = 0;
  bool lowered = false;
  Chain chain;
  for (;;) {
    // Asked at the top of each round as well, to catch a stop that came while the previous result
    // was being copied.
    if (stopped(args->a_mode, name.c_str(), nullptr, nullptr)) {
      rc = 1;
      break;
    }
    char path[2048];
    // Only op scripts may be named by absolute path; other names are joined to the directory of
    // the kind.
    if (kind == KIND_OP && name[0] == '/')
      snprintf(path, sizeof path, "%s", name.c_str());
    else if (!mode_join(path, sizeof path, dir, name.c_str())) {
      rc = 1;
      break;
    }
    int fd = mode_open_script(path, args->a_mode);
    if (fd < 0) {
      rc = 1;
      break;
    }
    // Digests come first, so a script that fails them is not entered in the chain.
    if (mode_check_digests(fd, path, args) || !chain.admit(fd, args->a_mode, name.c_str())) {
      close(fd);
      rc = 1;
      break;
    }
    bool python = is_script_python(path);
    if (python) {
      load_python_runtime();
    } else if (!input) {
      // Standard input can be read only once, so the document is kept for later rounds. It is read
      // before privileges are lowered, and not at all when the first script is Python.
      if ((rc = read_input_document("/dev/stdin", &input, kind)) != 0) {
        close(fd);
        break;
      }
      if (trace_flag_is_set(trace_file, TR_INPUT))
        lx_trace_document(input, "%s",
                          kind == KIND_EVENT ? "event script input" : "op script input");
    }
    xerr_progress(0, "running %s script '%s'", args->a_mode, name.c_str());
    if (python)
      mode_set_record("", name.c_str());
    else
      mode_set_record(prefix, name.c_str());
    xerr_progress(0, "opening %s script '%s'", args->a_mode, path);
    xerr_progress(0, "reading %s script '%s'", args->a_mode, name.c_str());
    // A Python script ends the chain, as its output is not inspected for a next script. The runner
    // takes the path, so the descriptor is no longer needed.
    if (python) {
      close(fd);
      rc = run_python_op(name.c_str(), path, kind, args);
      break;
    }
    // Lowering happens in the first stylesheet round only; later scripts of the chain are opened
    // with the lowered rights.
    if (!lowered && !priv_nobody()) {
      close(fd);
      xerr_error("unable to release privileges");
      rc = 1;
      break;
    }
    lowered = true; // privileges stay lowered for the rest of the chain
    // Set up again in each round because the "script" parameter changes with the script.
    set_global_params(0);
    add_param("script", name.c_str());
    vormEnable(1);
    // The debugger works on an empty document, not on the input, and its result is dropped; the
    // normal run still follows.
    if (invoke_debugger) {
      xmlDocPtr empty = xmlNewDoc(BAD_CAST "1.0");
      if (empty) empty->standalone = 1;
      lx_document_free(run_script_debugger(path, empty, script_params, 0));
      lx_document_free(empty);
      vormEnable(1);
    }
    xsltStylesheetPtr style = nullptr;
    xmlDocPtr res = apply_script(fd, name.c_str(), input, &style);
    close(fd);
    // stopped() must be asked first: it frees whatever the run left and reports the stop. A null
    // result without a stop was already reported by apply_script.
    if (stopped(args->a_mode, name.c_str(), res, style) || !res) {
      rc = 1;
      break;
    }
    lx_trace_document(res, "%s script output", args->a_mode);
    xerr_progress(0, "inspecting %s output '%s'", args->a_mode, name.c_str());
    std::string next;
    bool have_next = false;
    // With a result of an output element and an op element holding "b.slax", the first is written
    // out and next becomes "b.slax", which the following round opens.
    copy_results(out, res, "op", &next, &have_next);
    vormEnable(0);
    xsltFreeStylesheet(style);
    lx_document_free(res);
    xerr_progress(0, "finished %s script '%s'", args->a_mode, name.c_str());
    if (!have_next) break;
    name = next;
  }
  // Every way out of the loop arrives here with rc set, so clean-up stands in one place.
  // Privileges are restored only if they were lowered.
  if (lowered) priv_restore();
  lx_document_free(input);
  lx_output_close(out);
  lx_parser_done();
  return rc;
}

int run_action(args_t *args) {
  xmlSaveCtxtPtr out = lx_output_open_fd(STDOUT_FILENO);
  INSIST_MSG(out != NULL, "output != NULL");
  if (no_custom_handlers) mode_send_pipe("no-custom-handlers");
  if (!args->a_file) {
    xerr_error("missing script filename");
    lx_output_close(out);
    return 1;
  }
  process_euid = geteuid();
  const char *name = args->a_file;
  char path[2048];
  if (name[0] == '/')
    snprintf(path, sizeof path, "%s", name);
  else if (!mode_join(path, sizeof path, action_dir, name)) {
    lx_output_close(out);
    return 1;
  }
  bool python = is_script_python(path);
  xmlDocPtr input = nullptr;
  if (python) {
    load_python_runtime();
  } else {
    lx_parser_init();
    ext_register_all();
    // Unlike the op loop, this reads the input before the script is opened, so an input error is
    // reported ahead of a missing script.
    int rc = read_input_document("/dev/stdin", &input, KIND_ACTION);
    if (rc != 0) {
      lx_output_close(out);
      lx_parser_done();
      return rc;
    }
    if (trace_flag_is_set(trace_file, TR_INPUT)) lx_trace_document(input, "action script input");
  }
  int rc = 0;
  int fd = mode_open_script(path, args->a_mode);
  if (fd < 0 || mode_check_digests(fd, path, args)) {
    if (fd >= 0) close(fd);
    rc = 1;
  } else {
    xerr_progress(0, "running %s script '%s'", args->a_mode, name);
    xerr_progress(0, "opening %s script '%s'", args->a_mode, path);
    xerr_progress(0, "reading %s script '%s'", args->a_mode, name);
    if (python) {
      close(fd);
      if (!dlhandle) {
        rc = mode_no_python("Unable to run Python script: '%s'", name);
      } else {
        rc = do_run_python_action_script(path, script_params, args->a_flags, KIND_ACTION,
                                         client_user_name);
        mode_python_done(args->a_mode, name, rc);
      }
    } else if (!priv_nobody()) {
      close(fd);
      xerr_error("unable to release privileges");
      rc = 1;
    } else {
      set_global_params(0);
      add_param("script", name);
      xsltStylesheetPtr style = nullptr;
      xmlDocPtr res = apply_script(fd, name, input, &style);
      close(fd);
      if (stopped(args->a_mode, name, res, style) || !res) {
        rc = 1;
      } else {
        lx_trace_document(res, "%s script output", args->a_mode);
        xerr_progress(0, "inspecting %s output '%s'", args->a_mode, name);
        // "action" elements are left out of the output and their value is not kept, since an
        // action starts no further script.
        copy_results(out, res, "action", nullptr, nullptr);
        vormEnable(0);
        xsltFreeStylesheet(style);
        lx_document_free(res);
        xerr_progress(0, "finished %s script '%s'", args->a_mode, name);
      }
      // Reached only after priv_nobody succeeded, and by both the failed and the finished
      // stylesheet.
      priv_restore();
    }
  }
  lx_document_free(input);
  lx_output_close(out);
  // The parser was started for stylesheets only, so it is shut down only for them.
  if (!python) lx_parser_done();
  return rc;
}

} // extern "C"
