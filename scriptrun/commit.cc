// Commit mode: runs the configured commit scripts over the candidate
// configuration and sorts their results.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "python.h"
#include "quarn/logging.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/plat_path.h"
#include "quarn/plat_syslog.h"
#include "quarn/proc.h"
#include "quarn/vorm.h"
#include "scriptrun.h"
#include "xml_hooks.h"

extern "C" {

// The entry with a null name ends the table.
const xml_tag_t odl_scriptrun_tags[] = {{"NONE", 0},
                                        {"action-script-results", 0x10000},
                                        {"arguments", 0x20003},
                                        {"change", 0x20003},
                                        {"change-transient", 0x20003},
                                        {"commit-script-configuration", 0x20003},
                                        {"commit-script-input", 0x20003},
                                        {"commit-script-results", 0x10000},
                                        {"data", 0x40003},
                                        {"data-segment-size", 0x20003},
                                        {"error", 0x20003},
                                        {"event-script-definition-results", 0x20003},
                                        {"event-script-results", 0x20003},
                                        {"expand-item", 0x10000},
                                        {"expandable", 0x40003},
                                        {"help", 0x20003},
                                        {"hidden", 0x40003},
                                        {"vex-script-results", 0x10000},
                                        {"corvane-root-tag", 0x10000},
                                        {"kludge", 0x20003},
                                        {"more-no-more", 0x20003},
                                        {"name", 0x20003},
                                        {"no-custom-handlers", 0x40003},
                                        {"op-script-completions", 0x10000},
                                        {"op-script-input", 0x20003},
                                        {"op-script-results", 0x10000},
                                        {"pipe", 0x10000},
                                        {"process-id", 0x20003},
                                        {"python-script-results", 0x20003},
                                        {"vormify-results", 0x20003},
                                        {"stack-segment-size", 0x20003},
                                        {"success", 0x20003},
                                        {"unvormify-results", 0x20003},
                                        {"warning", 0x20003},
                                        {nullptr, 0}};

// do_save_changes adds to these for the elements it meets. A Python script's child zeroes its own
// copies first and its counts come back through py_child_end_t.
int hit_changes, hit_transients, hit_syslog;
const char *current_cs_filename;
uint32_t current_cs_flags;
xmlDocPtr pyxml_docp;
xmlNodePtr pyxml_root;
uid_t process_euid;
char results_dir[1024] = "/var/run";
char record_filename[1025];

// Each result file has two writers on one descriptor: the FILE writes the frame around the changes
// and the save context writes the changes. Each has its own buffer, so one must be flushed before
// the other writes.
static FILE *file_changes, *file_transients;
// The script the run is at, for a stop's report.
static const char *current_script;
static xmlSaveCtxtPtr out_changes, out_transients;
static char config_copy_path[1024];

// A result file is a new file that replaces what is at the path, so no link
// there is followed; a FIFO or device named by -c or -t is opened in place.
static int open_result_file(const char *path) {
  // lstat looks at the path itself, not at a link's target. A missing path, a regular file, a link
  // or a directory goes on to file_new; what remains is opened in place, with O_NOFOLLOW in case a
  // link has appeared since the check.
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
    return open(path, O_WRONLY | O_APPEND | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  int fd = file_new(path, 0640);
  // Gives the new file the append mode that the other branch asks for in open, so that writes land
  // at the current end, also after a truncation.
  if (fd >= 0) fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// Returns 0 with *fpp and *outp set, or 1 with both untouched. A null root means the configuration
// element with its namespace; any other text is used as the element name.
int results_file_open(const char *path, const char *root, const char *tag, FILE **fpp,
                      xmlSaveCtxtPtr *outp) {
  int fd = open_result_file(path);
  FILE *fp = nullptr;
  if (fd >= 0) {
    fchmod(fd, 0660); // only a file this run opened gets the mode
    fp = fdopen(fd, "w");
  }
  if (!fp) {
    // fp is null when either the open or fdopen failed. errno is saved first because close may
    // change it before the message is written.
    int err = errno;
    if (fd >= 0) close(fd);
    xerr_error("open failed: %s: %s", path, plat_strerror(err));
    return 1;
  }
  fprintf(fp, "<?xml version=\"1.0\"?>\n");
  fprintf(fp, "<!-- filename %s; tag %s -->\n", path, tag);
  if (root)
    fprintf(fp, "<%s>\n\n", root);
  else
    fprintf(fp, "<%s %s>\n\n", "configuration", xml_attr_named_xmlns(ns_quarn_config(), "quarn"));
  // The frame's opening must reach the descriptor before the save context writes to it, or the
  // changes could land ahead of it.
  fflush(fp);
  xmlSaveCtxtPtr out = lx_output_open_fd(fileno(fp));
  if (!out) {
    fclose(fp);
    return 1;
  }
  *fpp = fp;
  *outp = out;
  return 0;
}

void results_file_close(FILE *fp, xmlSaveCtxtPtr out, const char *root) {
  // The context goes first so that its buffered changes come before the closing tag. fp is left
  // open: results_file_finish and discard_results still need its descriptor.
  lx_output_close(out);
  if (!fp) return;
  fprintf(fp, "\n\n\n</%s>\n<!-- EOF -->\n", root ? root : "configuration");
  fflush(fp);
}

// A result file that does not parse is removed when it is the regular file
// this run made at the path: the reader finds none rather than a broken one.
static void remove_made_file(const char *path, int fd) {
  if (file_remove_made(path, fd) < 0)
    xerr_error("cannot remove file: %s: %s", path, plat_strerror(errno));
}

static void remove_result_file(const char *path, FILE *fp) {
  remove_made_file(path, fileno(fp));
}

int results_file_finish(const char *path, FILE *fp) {
  // A file that was not opened counts as success. In all other cases fp is closed here, whether or
  // not the text parsed.
  if (!fp) return 0;
  int rc = 0;
  // Reads the finished file back by its path, without network access, to prove that the frame and
  // the changes together are well formed.
  xmlDocPtr doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOCDATA);
  if (!doc) {
    xerr_error("cannot parse file: %s\n", path);
    remove_result_file(path, fp);
    rc = 1;
  } else {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr first = root ? root->children : nullptr;
    // Only the blank text of the frame: nothing was written.
    if (first && !first->next && first->type == XML_TEXT_NODE &&
        lx_is_blank((const char *)first->content)) {
      // A file without changes is cut to zero length, so the reader sees an empty file and not an
      // empty configuration element.
      fflush(fp);
      if (ftruncate(fileno(fp), 0) != 0) xerr_error("cannot truncate file: %s", path);
      fflush(fp);
    }
    xmlFreeDoc(doc);
  }
  fclose(fp);
  return rc;
}

// The two result files share no buffer: the one written last is flushed
// before the other writes, and both before a child process is started.
// Between switches each writes in large blocks.
static xmlSaveCtxtPtr results_last;

static void results_switch_to(xmlSaveCtxtPtr out) {
  // Asking for the context already in use costs nothing. Null flushes the last one and leaves none
  // current, which is how results_flush works.
  if (results_last && results_last != out) xmlSaveFlush(results_last);
  results_last = out;
}

static void results_flush(void) {
  results_switch_to(nullptr);
}

xmlSaveCtxtPtr commit_results_output(int transient) {
  xmlSaveCtxtPtr out = transient ? out_transients : out_changes;
  // With transient changes switched off there is no such output: the caller gets null, and the
  // current context stays as it was.
  if (out) results_switch_to(out);
  return out;
}

void commit_take_change(int transient, const char *data, size_t len) {
  xmlNodePtr list = nullptr;
  // A transient change that is not allowed is dropped here without a message. The length test is
  // there because the parser takes an int.
  xmlSaveCtxtPtr out = transient && !allow_transients ? nullptr : commit_results_output(transient);
  if (!out || !pyxml_root || len > size_t(INT_MAX)) return;
  // The text is a fragment and not a document, so it is parsed as if inside the script's results
  // root, where namespaces declared on that root apply. Text that yields no nodes, such as an
  // empty string, is reported as invalid too.
  if (xmlParseInNodeContext(pyxml_root, data, int(len), XML_PARSE_NONET, &list) != XML_ERR_OK ||
      !list) {
    if (list) xmlFreeNodeList(list);
    xerr_error("invalid change from commit script: %s",
               current_cs_filename ? current_cs_filename : "");
    return;
  }
  // The nodes are written and freed at once; they are not added to the results document.
  for (xmlNodePtr n = list; n; n = n->next)
    lx_output_node(out, n);
  xmlFreeNodeList(list);
}

// Drops the pointers without flushing or closing, so text still buffered is not written.
// Afterwards commit_results_output returns null and commit_take_change does nothing.
void commit_results_forget(void) {
  file_changes = file_transients = nullptr;
  out_changes = out_transients = nullptr;
  results_last = nullptr;
}

// A stopped run leaves no partial changes: the files it made are closed and
// removed.
static void discard_results(void) {
  struct {
    FILE **fp;
    xmlSaveCtxtPtr *out;
    const char *path;
  } files[] = {{&file_changes, &out_changes, filename_changes},
               {&file_transients, &out_transients, filename_transients}};
  // Cleared before the contexts are closed, so that a later switch does not flush one that is
  // gone.
  results_last = nullptr;
  for (auto &f : files) {
    if (!*f.fp) continue;
    results_file_close(*f.fp, *f.out, nullptr);
    // Removal needs the open descriptor to tell whether the path still holds the file made by this
    // run, so it comes before fclose.
    remove_result_file(f.path, *f.fp);
    run_stop_keep_file(f.path, -1);
    fclose(*f.fp);
    *f.fp = nullptr;
    *f.out = nullptr;
  }
}

// Non-zero when a result file does not parse.
static int close_results(void) {
  // A stop takes precedence over whatever was written: both files go, and the non-zero result
  // makes run_commit fail.
  if (run_stop_signal) {
    discard_results();
    return 1;
  }
  run_stop_keep_file(filename_changes, -1);
  run_stop_keep_file(filename_transients, -1);
  results_last = nullptr;
  results_file_close(file_changes, out_changes, nullptr);
  int rc = results_file_finish(filename_changes, file_changes);
  file_changes = nullptr;
  out_changes = nullptr;
  if (file_transients) {
    results_file_close(file_transients, out_transients, nullptr);
    // Combined with |= so that a good transients file does not hide a changes file that failed to
    // parse.
    rc |= results_file_finish(filename_transients, file_transients);
    file_transients = nullptr;
    out_transients = nullptr;
  }
  return rc;
}

// Opens the result files and the configuration copy, runs the scripts through run_commit_input and
// then closes or discards what was opened. A failure part way must undo the earlier steps, which
// is why the error branches grow longer further down.
int run_commit(args_t *args) {
  const char *input = args->a_file ? args->a_file : "/dev/stdin";
  // A prefix moves the script directory, the results and the configuration copy together: "/tmp/t"
  // gives "/tmp/t/var/run/" for the results.
  if (args->a_prefix) {
    apply_prefix_rule(args->a_prefix, scriptruns_dir, sizeof scriptruns_dir);
    snprintf(results_dir, sizeof results_dir, "%s%s", args->a_prefix, "/var/run/");
    snprintf(config_copy_path, sizeof config_copy_path, "%s%s", args->a_prefix,
             "/var/run/config.xml");
    path_set_prefix(args->a_prefix);
  } else {
    snprintf(results_dir, sizeof results_dir, "%s", "/var/run/");
    snprintf(config_copy_path, sizeof config_copy_path, "%s", plat_path("/var/run/config.xml"));
  }
  size_t n = strlen(results_dir);
  // The names below add their own slash, so "/var/run/" becomes "/var/run". The length test keeps
  // a lone "/" whole.
  if (n > 1 && results_dir[n - 1] == '/') results_dir[n - 1] = '\0';

  // Static because the global file names may point into these buffers after the function has
  // returned.
  static char changes_buf[2048], transients_buf[2048];
  if (!filename_changes) {
    snprintf(changes_buf, sizeof changes_buf, "%s/%s", results_dir, "changes.xml");
    filename_changes = changes_buf;
  }
  if (!filename_transients) {
    snprintf(transients_buf, sizeof transients_buf, "%s/%s", results_dir, "transients.xml");
    filename_transients = transients_buf;
  }
  if (results_file_open(filename_changes, nullptr, "change", &file_changes, &out_changes)) {
    xerr_error("open failed: %s", filename_changes);
    return 1;
  }
  // The file is passed on with its descriptor as soon as it is open, and close_results passes it
  // again with -1 when it takes over.
  run_stop_keep_file(filename_changes, fileno(file_changes));
  if (allow_transients && results_file_open(filename_transients, nullptr, "transient-change",
                                            &file_transients, &out_transients)) {
    xerr_error("open failed: %s", filename_transients);
    // The changes file is already open by now, so it is closed and checked here; otherwise its
    // frame would be left without an end.
    close_results();
    return 1;
  }
  if (file_transients) run_stop_keep_file(filename_transients, fileno(file_transients));
  void *dctx = nullptr;
  if (direct_access) {
    dctx = cs_direct_access_init(direct_access_db);
    if (!dctx) {
      close_results();
      return 1;
    }
  }
  // The copy holds the candidate configuration and its secrets: owner only,
  // and a new file, so that no link planted at the path is written through.
  int cfd = file_new(config_copy_path, 0600);
  if (cfd < 0) {
    xerr_error("open failed: %s: %s", config_copy_path, plat_strerror(errno));
    if (dctx) cs_direct_access_final(dctx);
    close_results();
    return 1;
  }
  run_stop_keep_file(config_copy_path, cfd);
  // Taken before scripts run, while this process has not yet lowered its privileges for them.
  process_euid = geteuid();
  lx_parser_init();
  ext_register_all();
  int rc = run_commit_input(input, args->a_flags, cfd);
  lx_parser_done();
  if (dctx) cs_direct_access_final(dctx);
  // Results the caller cannot read fail the commit as a stop does: none of
  // its files is left.
  if (run_stop_output()) {
    run_stop_report("commit", current_script);
    // The removal identifies the file by its descriptor, so it has to come before close(cfd).
    remove_made_file(config_copy_path, cfd);
  }
  run_stop_keep_file(config_copy_path, -1);
  close(cfd);
  if (close_results()) {
    // Changes that cannot be read back (or a stop) fail the commit, whatever
    // the scripts did.
    script_fault = 0;
    rc = 1;
  }
  return rc;
}

// Stored secrets ("$8$..." and "$9$..." texts) stay out of the trace.
static void hide_secrets(xmlNodePtr node) {
  // Walks the children, going down into elements; a null node has none and is left alone.
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      hide_secrets(c);
    } else if (c->type == XML_TEXT_NODE && c->content) {
      const char *t = (const char *)c->content;
      // Leading blanks are skipped so that an indented secret is recognised too: "\n  $9$abc"
      // becomes "(hidden)" as a whole, blanks included.
      t += strspn(t, " \t\r\n");
      if (!strncmp(t, "$8$", 3) || !strncmp(t, "$9$", 3)) xmlNodeSetContent(c, BAD_CAST "(hidden)");
    }
  }
}

// Reads the document, lists the scripts it asks for, writes the copy for Python scripts and runs
// the list. Once the document is read, each way out has to free it.
int run_commit_input(const char *path, uint32_t flags, int cfg_fd) {
  trace_rusage(0, "prep");
  xmlDocPtr doc = nullptr;
  int rc = read_input_document(path, &doc, 0);
  if (rc) return rc;
  trace_rusage(0, "post");
  xmlNodePtr root = lx_document_root(doc);
  INSIST(root != NULL);
  rc = (flags & RF_TRANSLATION) ? build_translation_script_list()
                                : build_commit_script_list(doc, root, flags);
  if (rc) {
    lx_document_free(doc);
    return rc;
  }
  // With direct access the scripts see the database's configuration.
  if (direct_access && cfg_hooks_materialize(doc)) {
    xerr_error("Unable to create xml node");
    lx_document_free(doc);
    return 1;
  }
  // Stops looking once the runtime is loaded. A failed load is not reported here as an error of
  // the run: run_commit_scripts reports it when it reaches a Python script.
  for (script_entry_t *e = script_list; e && !dlhandle; e = e->next)
    if (is_script_python(e->path)) load_python_runtime();
  FILE *cfg = nullptr;
  // The copy is written just for Python scripts. The descriptor is duplicated because fclose
  // closes its own, while run_commit goes on using cfg_fd.
  if (dlhandle) {
    int dup_fd = dup(cfg_fd);
    cfg = dup_fd >= 0 ? fdopen(dup_fd, "w") : nullptr;
    if (!cfg) {
      xerr_error("open failed: %s: %s", config_copy_path, plat_strerror(errno));
      if (dup_fd >= 0) close(dup_fd);
      lx_document_free(doc);
      return 1;
    }
    xmlDocDump(cfg, doc);
    // The text must be in the file before a script runs, since a child process cannot see what is
    // still in this buffer.
    fflush(cfg);
  }
  if (trace_flag_is_set(trace_file, TR_INPUT)) {
    // Secrets are blanked in a deep copy, as the scripts still need the document with its real
    // values.
    xmlDocPtr shown = xmlCopyDoc(doc, 1);
    hide_secrets(xmlDocGetRootElement(shown));
    lx_trace_document(shown, "commit script input");
    lx_document_free(shown);
  }
  rc = run_commit_scripts(doc, flags);
  lx_document_free(doc);
  lx_memory_trim();
  if (cfg) {
    // Once the scripts have run the copy is emptied, so the configuration does not stay in the
    // file. A failure here does not change the result.
    if (ftruncate(fileno(cfg), 0) != 0) {
    }
    fflush(cfg);
    fclose(cfg);
  }
  return rc;
}

// An error or warning of a script names its source like our own do: a
// "source-daemon" element first, in the namespace of its first element,
// unless it has one. The element is lent to the node while the node is
// written and taken back after, one for the whole result: a result may hold
// thousands of warnings, and the tree is not used for them again.
static bool lend_source_daemon(xmlNodePtr node, xmlNodePtr *sd) {
  for (xmlNodePtr c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !strcmp((const char *)c->name, "source-daemon"))
      return false;
  if (!*sd && !(*sd = xmlNewDocNode(node->doc, nullptr, BAD_CAST "source-daemon",
                                    BAD_CAST(source_daemon_name ? source_daemon_name : ""))))
    return false;
  // Looked up before the insertion, because afterwards the lent element itself would be the first.
  xmlNodePtr first = xmlFirstElementChild(node);
  (*sd)->ns = first ? first->ns : nullptr;
  if (node->children)
    xmlAddPrevSibling(node->children, *sd);
  else
    xmlAddChild(node, *sd);
  return true;
}

// Returns the result document, which the caller must free, or null when the script's changes must
// not be used. A failed stylesheet or an error element also sets script_fault; a stop does not.
xmlDocPtr run_commit_stylesheet(xmlDocPtr doc, xsltStylesheetPtr style, const char *name,
                                xmlSaveCtxtPtr out) {
  xerr_progress(0, "running commit script '%s'", name);
  add_param("script", name);
  snprintf(record_filename, sizeof record_filename, "commit-%s", name);
  // Cuts at the last dot, so "a.b.slax" is recorded as "commit-a.b".
  if (char *dot = strrchr(record_filename, '.')) *dot = '\0';
  xmlDocPtr res = lx_run_stylesheet(style, doc, script_params);
  if (run_stop_signal) { // a stopped script's result is not used
    lx_document_free(res);
    return nullptr;
  }
  if (!res) {
    xerr_error("stylesheet failed: %s", name);
    script_fault = 1;
    return nullptr;
  }
  xerr_progress(0, "processing commit script '%s'", name);
  if (trace_flag_is_set(trace_file, TR_OUTPUT))
    lx_trace_node(lx_document_root(res), "results of '%s'", name);
  // Numbered elements let the union be sorted by document order in
  // n log n; otherwise each comparison walks the siblings between two nodes.
  xmlXPathOrderDocElems(res);
  xmlNodeSetPtr set = lx_xpath_select(res, nullptr, "ruz:error | ruz:warning");
  int errors = 0, cursor = 0;
  xmlNodePtr sd = nullptr;
  for (xmlNodePtr node; (node = lx_nodeset_next(set, &cursor));) {
    if (trace_flag_is_set(trace_file, TR_DEBUG)) lx_trace_node(node, "error or warning node");
    bool lent = lend_source_daemon(node, &sd);
    lx_output_node(out, node);
    // Taken out but not freed, as the next node borrows the same element. This also keeps it out
    // of the tree, so freeing the result does not free it a second time.
    if (lent) xmlUnlinkNode(sd);
    // Warnings are written like errors but do not count against the script.
    if (!strcmp(lx_node_name(node), "error")) errors++;
  }
  if (sd) xmlFreeNode(sd);
  if (set) xmlXPathFreeNodeSet(set);
  // Checked after the loop, so every error and warning is written before the script fails. Its
  // changes are lost with the result.
  if (errors > 0) {
    xerr_progress(0, "%d errors from script '%s'", errors, name);
    script_fault = 1;
    lx_document_free(res);
    return nullptr;
  }
  xerr_progress(0, "no errors from %s", name);
  return res;
}

static void summary(const char *name, int changes, int transients, int syslogs) {
  xerr_progress(0, "summary of script %s: changes %d, transients %d%s, syslog %d", name, changes,
                transients, allow_transients ? " (allowed)" : "", syslogs);
}

// Sorts the result's top-level elements by name: changes go to their files, syslog messages are
// sent and the rest is skipped. Returns 1 if transient changes were generated but are not allowed.
int do_save_changes(xmlDocPtr result, const char *name, uint32_t flags) {
  xerr_progress(0, "saving commit script changes for script %s", name);
  bool reported = false;
  for (xmlNodePtr c = lx_node_children(lx_document_root(result)); c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const char *el = lx_node_name(c);
    if (!strcmp(el, "change")) {
      results_switch_to(out_changes);
      // Writes what is inside the change element, not the element itself, because the frame
      // already supplies the enclosing one.
      lx_output_children(out_changes, c);
      hit_changes++;
    } else if (!strcmp(el, "transient-change")) {
      if (allow_transients && out_transients) {
        results_switch_to(out_transients);
        lx_output_children(out_transients, c);
      } else if (!reported) {
        // Reported once per script, however many there are; the counter below still takes each
        // one.
        xerr_error("invalid transient change generated by commit script: %s", name);
        reported = true;
      }
      // Counted even when it was not written, since the check at the end relies on the count to
      // fail the commit.
      hit_transients++;
    } else if (!strcmp(el, "syslog")) {
      const char *msg = lx_node_child_value(c, "message");
      // An empty message, or a run without the flag, sends nothing but is still counted.
      if ((flags & RF_SYSLOG) && msg && *msg) plat_syslog(LOG_DAEMON | LOG_WARNING, "%s", msg);
      hit_syslog++;
    } else if (!strcmp(el, "error") || !strcmp(el, "progress-indicator") ||
               !strcmp(el, "warning")) {
    } else {
      xerr_progress(0, "ignoring commit script output element: %s", el);
    }
  }
  summary(name, hit_changes, hit_transients, hit_syslog);
  if (hit_transients && !allow_transients) {
    xerr_warning("%d transient change%s generated without [system scripts commit allow-transients]",
                 hit_transients, hit_transients == 1 ? " was" : "s were");
    script_fault = 1;
    return 1;
  }
  return 0;
}

// The Python commit script's child: its own counters and user, then the
// runner.
static int python_commit_child(void *arg) {
  // The job is the name and flags that run_python_commit_script packed into one pair, as the
  // child's entry point takes a single pointer.
  const auto *job = static_cast<const std::pair<const char *, uint32_t> *>(arg);
  hit_changes = hit_transients = hit_syslog = 0;
  bool dropped;
  if (client_user_name) {
    ctrace(trace_file, TR_EVENTS, "commit script running with user: '%s' privileges",
           client_user_name);
    // Tries the client's own user first and falls back to the unprivileged one. If neither works
    // the script is not run.
    dropped = privileges_become_realuser(client_user_name) || priv_nobody_python();
  } else {
    dropped = priv_nobody_python();
  }
  if (!dropped) {
    xerr_error("unable to release privileges");
    return 1;
  }
  return do_run_python_commit_script(job->first, job->second);
}

int run_python_commit_script(const char *name, uint32_t flags) {
  // Flushed before the child starts: it would inherit any buffered changes, and both processes
  // could then write them.
  results_flush();
  std::pair<const char *, uint32_t> job(name, flags);
  py_child_end_t end;
  // Returns -1 when the child could not be run, 1 for a stop and otherwise the child's own result.
  if (python_child_run(python_commit_child, &job, nullptr, &end) != 0) return -1;
  if (end.stop) {
    run_stop_report("commit", name);
    return 1;
  }
  // Every end of a script that ran and did not come back with 0 (os._exit,
  // a signal, a crash included) is its failure.
  if (end.started && end.rc) xerr_error("commit script failed: %s", name);
  if (end.returned) {
    xerr_progress(0, "commit script '%s' exited with return value: %d", name, end.rc);
    // The counts come from the child's report, since its counters are copies and this process's
    // own did not change.
    summary(name, end.hits[0], end.hits[1], end.hits[2]);
    if (end.hits[1] && !allow_transients)
      xerr_warning(
          "%d transient change%s generated without  [system scripts commit allow-transients] ",
          end.hits[1], end.hits[1] == 1 ? " was" : "s were");
  }
  return end.rc;
}

// Runs the scripts in list order and stops at the first that fails, so later ones are not started.
// Python scripts run in a child process, stylesheets in this one.
int run_commit_scripts(xmlDocPtr doc, uint32_t flags) {
  set_global_params(flags);
  for (script_entry_t *e = script_list; e; e = e->next) {
    current_script = e->name;
    if (run_stop_signal) return 1; // reported as the run ends
    xerr_progress(0, "reading commit script '%s'", e->name);
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", scriptruns_dir, e->name);
    if (is_script_python(path)) {
      current_cs_filename = e->name;
      current_cs_flags = flags;
      // Each Python script gets a new results document, and its root is the context in which
      // commit_take_change parses that script's changes.
      pyxml_docp = lx_document_create("commit-script-results");
      pyxml_root = lx_document_root(pyxml_docp);
      INSIST(pyxml_root != NULL);
      // Reached when the runtime could not be loaded earlier; the document just made must be freed
      // on this way out as well.
      if (!dlhandle) {
        xerr_warning("%s: library not found", python_library_path);
        xerr_error("Unable to run Python script: %s", e->name);
        lx_document_free(pyxml_docp);
        pyxml_docp = nullptr;
        return 1;
      }
      int rc = run_python_commit_script(e->name, flags);
      lx_document_free(pyxml_docp);
      pyxml_docp = nullptr;
      vormEnable(3);
      trace_rusage(0, "exec");
      if (rc) return rc;
      continue;
    }
    // A stylesheet runs inside this process, so privileges are lowered around it and every exit
    // below has to call priv_restore. The Python child lowers its own and needs no restoring here.
    if (!priv_nobody()) {
      xerr_error("unable to release privileges");
      return 1;
    }
    // Errors and warnings go to standard output through this context, while changes go to the
    // result files.
    xmlSaveCtxtPtr output = lx_output_open_fd(1);
    INSIST(output != NULL);
    vormEnable(1);
    xmlDocPtr res;
    if (invoke_debugger) {
      res = run_script_debugger(path, doc, script_params, 1);
      // No result from the debugger is not a failure: the run goes on with the next script.
      if (!res) {
        lx_output_close(output);
        priv_restore();
        continue;
      }
    } else {
      // Reads through the descriptor kept in the list entry; the path is passed along with it.
      xsltStylesheetPtr style = lx_style_read_fd(e->fd, e->path);
      if (!style) {
        vormEnable(0);
        xerr_error("error reading stylesheet: %s", e->name);
        script_fault = 1;
        lx_output_close(output);
        priv_restore();
        return 1;
      }
      res = run_commit_stylesheet(doc, style, e->name, output);
      vormEnable(0);
      xsltFreeStylesheet(style);
      if (!res) {
        lx_output_close(output);
        priv_restore();
        return 1;
      }
    }
    int rc = do_save_changes(res, e->name, flags);
    lx_document_free(res);
    trace_rusage(0, "exec");
    lx_output_close(output);
    // Restored before rc is looked at, so both the early return and the next round start with the
    // original privileges.
    priv_restore();
    if (rc) return rc;
  }
  return 0;
}

} // extern "C"
