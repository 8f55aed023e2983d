/* scriptrun: the script processor's shared declarations. */
#ifndef SCRIPTRUN_SCRIPTRUN_H
#define SCRIPTRUN_SCRIPTRUN_H
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxslt/xsltInternals.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "quarn/trace.h"
#include "quarn/xmlout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Run flags */
#define RF_STRICT 0x1
#define RF_PROGRESS 0x2
#define RF_SYSLOG 0x20
#define RF_CONFIG_DIR 0x400
#define RF_PYTHON_OK 0x100000
#define RF_TRANSLATION 0x200000

/* Trace flag values */
#define TR_ALL 0x100
#define TR_XSLT 0x200
#define TR_INPUT 0x300
#define TR_OUTPUT 0x400
#define TR_EVENTS 0x500
#define TR_DEBUG 0x600
#define TR_OFFLINE 0x700
#define TR_ARGUMENTS 0x800
#define TR_RPC 0x900
#define TR_RUSAGE 0xa00
#define TR_DUMP 0x7f00

typedef struct args {
  char *a_prefix;
  const char *a_file;
  const char *a_mode;
  const char *a_output;
  int a_tempfile;
  uint32_t a_flags;
  char **a_argv;
  const char **a_params;
  const char *a_md5;
  const char *a_sha1;
  const char *a_sha256;
  const char *a_oid;
  int a_oid_op;
} args_t;

typedef int (*mode_handler_t)(args_t *args);

typedef struct mode_row {
  const char *m_name;
  int m_tag;
  const char *m_log;
  mode_handler_t m_handler;
} mode_row_t;

extern const mode_row_t mode_table[];
extern const xml_tag_t odl_scriptrun_tags[];
extern const xml_tag_t odl_ui_tags[];
enum {
  UI_RUZ_ERROR,
  UI_RUZ_WARNING,
  UI_SOURCE_DAEMON,
  UI_MESSAGE,
  UI_FILENAME,
  UI_STATEMENT,
  UI_LINE_NUMBER,
  UI_COLUMN,
  UI_OUTPUT
};

/* Process-wide settings */
extern const char *program_name;
extern const char *mode_name;
extern const char *source_daemon_name;
extern trace_file_t *trace_file;
extern int allow_transients;
extern int invoke_debugger;
extern int invoke_remote_debugger;
extern const char *filename_changes;
extern const char *filename_transients;
extern int direct_access;
extern const char *direct_access_db;
extern int input_fd;
extern int is_daemonize_app;
extern const char *vex_user_name;
extern int escript_optional;
extern const char *script_user_name;
extern const char *client_user_name;
extern char *scripts_dir;
extern int pending_commit;
extern int in_translation_work;
extern int dampen;
extern int no_custom_handlers;
extern void *dlhandle;
extern const char *python_library_path;
/* Set when a run stops on a fault that a script itself reported. */
extern int script_fault;

/* Namespaces */
const char *ns_ruz(void);
const char *ns_quarn_config(void);
const char *ns_commit_scripts(void);

/* Main program */
int scriptrun_main(int argc, char **argv);
int mode_name_matches(const char *arg);
int priv_nobody(void);
void priv_restore(void);
int priv_nobody_python(void);
void trace_rusage(int who, const char *label);
void set_data_size_limit(long long size);
int is_python_filename(const char *name);

/* Signals that stop a run (run_stop.cc): the signal that stopped it, or 0
 * (SIGPIPE: its results could not be written). */
extern volatile sig_atomic_t run_stop_signal;
/* Installs the stop on every signal of run_stop_signals and ignores
 * SIGPIPE. */
void run_stop_install(void);
/* The signals a caller can send that stop a run (each as SIGTERM does). */
void run_stop_signals(sigset_t *set);
/* 1 when the run is stopped, or is stopped now because its results
 * (standard output) cannot be written: a write failed or its reader went
 * away. */
int run_stop_output(void);
/* The transform a stop interrupts (NULL: none runs now). */
void run_stop_transform(xsltTransformContextPtr t);
/* 1 while a wait that ends a stopped run itself goes on (the end after a
 * while is held off), 0 after it. */
void run_stop_hold(int hold);
/* A file this run made at path (fd open on it; -1 forgets it): removed
 * should the run not end on its own after a stop. */
void run_stop_keep_file(const char *path, int fd);
/* "<kind> script '<name>' stopped: <signal>" ("<kind> script processing
 * stopped: <signal>" without a name), once per run. */
void run_stop_report(const char *kind, const char *name);
/* Removes path when it is still the regular file open on fd: 0, 1 when it
 * is not (nothing done), -1 when the removal failed. Safe in a handler. */
int file_remove_made(const char *path, int fd);

/* Error and progress reporting */
void ctracev(trace_file_t *h, unsigned value, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void ctrace(trace_file_t *h, unsigned value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xerr_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void xerr_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void xerr_full_error(const char *domain, const char *file, int line, int column, const char *input,
                     const char *message);
void xerr_full_warning(const char *domain, const char *file, int line, int column,
                       const char *input, const char *message);
void xerr_progress(int flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int xerr_emit_progress(int on);
void xerr_xml_init(void *context);
const char *xerr_domain_name(int domain);
void xerr_xml_generic_hook(void *ctx, const char *fmt, ...);
void xerr_xml_structured_hook(void *ctx, xmlErrorPtr error);
void xerr_xslt_error_hook(void *ctx, const char *fmt, ...);

/* XML and XSLT wrappers */
/* Where libxml2 and libxslt take their memory; called once, first. */
void lx_memory_init(void);
/* Gives the memory of freed documents back to the system. */
void lx_memory_trim(void);
/* No parser of the process reads from the network (http, ftp), whatever its
 * options; documents that stylesheets load (xsl:include, xsl:import,
 * document()) are parsed with the scripts' options, no external entities
 * or DTDs; XSLT may neither read nor write network resources. Once. */
void lx_no_network(void);
void lx_parser_init(void);
void lx_parser_done(void);
int lx_parser_push(void);
int lx_parser_pop(void);
xmlParserCtxtPtr lx_parser_current(void);
int lx_parser_depth(void);
xmlDocPtr lx_document_read(const char *name);
xmlDocPtr lx_document_read_fd(int fd, const char *name);
xmlDocPtr lx_document_read_io(xmlParserCtxtPtr ctxt, xmlInputReadCallback readfn,
                              xmlInputCloseCallback closefn, void *ioctx, const char *url,
                              const char *encoding, int options);
xsltStylesheetPtr lx_style_read_fd(int fd, const char *name);
/* Non-zero when a parsed stylesheet has compilation errors (also an
   unknown xsl: instruction that libxslt only warns about). */
int lx_style_failed(xsltStylesheetPtr style);
xmlDocPtr lx_document_create(const char *root);
void lx_document_free(xmlDocPtr doc);
xmlNodePtr lx_document_root(xmlDocPtr doc);
const char *lx_node_name(xmlNodePtr node);
xmlNodePtr lx_node_children(xmlNodePtr node);
xmlNodePtr lx_node_next(xmlNodePtr node);
const char *lx_node_value(xmlNodePtr node);
const char *lx_attr_value(xmlNodePtr node);
const char *lx_node_child_value(xmlNodePtr node, const char *name);
xmlNodePtr lx_node_find(xmlNodePtr node, const char *const *names);
xmlNodePtr lx_make_text_node(xmlDocPtr doc, xmlNsPtr ns, const char *name, const char *content,
                             int len);
int lx_is_blank(const char *text);
xmlNodeSetPtr lx_xpath_select(xmlDocPtr doc, xmlNodePtr ctx, const char *expr);
int lx_nodeset_size(xmlNodeSetPtr set);
xmlNodePtr lx_nodeset_next(xmlNodeSetPtr set, int *cursor);
xmlDocPtr lx_run_stylesheet(xsltStylesheetPtr style, xmlDocPtr doc, const char **params);
int lx_extension_register(const char *uri, const char *name, xmlXPathFunction fn);
xmlSaveCtxtPtr lx_output_open_fd(int fd);
xmlSaveCtxtPtr lx_output_open(const char *file);
void lx_output_document(xmlSaveCtxtPtr out, xmlDocPtr doc);
void lx_output_node(xmlSaveCtxtPtr out, xmlNodePtr node);
/* lx_output_node leaving the bytes in the context's buffer (xmlSaveFlush). */
void lx_output_node_unflushed(xmlSaveCtxtPtr out, xmlNodePtr node);
void lx_output_children(xmlSaveCtxtPtr out, xmlNodePtr node);
void lx_output_close(xmlSaveCtxtPtr out);
void lx_trace_document(xmlDocPtr doc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lx_trace_node(xmlNodePtr node, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Script lists, parameters, dampening */
typedef struct script_entry {
  struct script_entry *next;
  int fd;
  char *name;
  char *path;
} script_entry_t;
extern script_entry_t *script_list;
extern script_entry_t **script_list_tail;
extern script_entry_t *change_based_script_list;
extern script_entry_t **change_based_script_list_tail;
extern char scriptruns_dir[1024], op_dir[1024], event_dir[1024], snmp_dir[1024], vex_dir[1024],
    action_dir[1024];
extern const char **script_params;
extern int max_param;
extern unsigned dampen_time_interval, dampen_cpu_factor, dampen_line_interval;
extern unsigned dampen_steps;

void set_script_dirs(uint32_t flags);
void apply_prefix_rule(const char *prefix, char *dir, size_t size);
int open_script(const char *path);
/* 1 when a script list's name stays in its directory (no "/", not "." or
   "..", at most NAME_MAX bytes); else reports "invalid filename" with the directory and gives 0. */
int list_name_ok(const char *dir, const char *name);
int build_commit_script_list(xmlDocPtr doc, xmlNodePtr root, uint32_t flags);
int build_translation_script_list(void);
void read_change_based_scripts(void);
int script_list_has(script_entry_t *list, const char *name);
int str_in_list(const char *name, const char *const *list);
int read_input_document(const char *file, xmlDocPtr *out, int kind);
xmlNodePtr result_children(xmlDocPtr doc);
void set_global_params(uint32_t flags);
void add_param(const char *name, const char *value);
xmlDocPtr run_script_debugger(const char *path, xmlDocPtr input, const char **params, int commit);
void dampen_start(void);
void dampen_check(void);
void load_python_runtime(void);
/* The support module's directory: the device's import directory, or where
 * it is absent the one installed beside this program. */
const char *python_import_dir(void);
int is_script_python(const char *path);
/* Clock seams of the dampening check. */
typedef void (*dampen_now_fn)(struct timespec *ts);
typedef void (*dampen_usage_fn)(struct rusage *ru);
typedef void (*dampen_sleep_fn)(unsigned usec);
void dampen_set_clock(dampen_now_fn now, dampen_usage_fn usage, dampen_sleep_fn sleeper);
extern struct rusage start_rusage;

/* Commit mode */
extern int hit_changes, hit_transients, hit_syslog;
extern const char *current_cs_filename;
extern uint32_t current_cs_flags;
extern xmlDocPtr pyxml_docp;
extern xmlNodePtr pyxml_root;
extern uid_t process_euid;
extern char results_dir[1024];
int run_commit(args_t *args);
int run_commit_input(const char *path, uint32_t flags, int cfg_fd);
int run_commit_scripts(xmlDocPtr doc, uint32_t flags);
xmlDocPtr run_commit_stylesheet(xmlDocPtr doc, xsltStylesheetPtr style, const char *name,
                                xmlSaveCtxtPtr out);
int run_python_commit_script(const char *name, uint32_t flags);
/* The changes (0) or transients (1) output, made the one written now. */
xmlSaveCtxtPtr commit_results_output(int transient);
/* A change (or transient change) a Python script's child sent: XML content
 * parsed as emit_change parses it, then written to its file (a transient
 * one only when transients are allowed); what does not parse is refused. */
void commit_take_change(int transient, const char *data, size_t len);
/* In a script's child: the change files are the parent's; nothing here
 * writes them. */
void commit_results_forget(void);
int do_save_changes(xmlDocPtr result, const char *name, uint32_t flags);
int results_file_open(const char *path, const char *root, const char *tag, FILE **fp,
                      xmlSaveCtxtPtr *out);
void results_file_close(FILE *fp, xmlSaveCtxtPtr out, const char *root);
/* Reads the closed file back: 1 when it does not parse (the file this run
   made at the path is then removed), else 0. */
int results_file_finish(const char *path, FILE *fp);

/* Mode handlers (mode_*.cc) and the extension functions (sxf_ext.cc). */
int run_op_event(args_t *args);
int run_vex(args_t *args);
int run_vex_show(args_t *args);
int run_complete(args_t *args);
int run_vormify(args_t *args);
int run_unvormify(args_t *args);
int run_event_definition(args_t *args);
int run_snmp(args_t *args);
int run_action(args_t *args);
int ext_register_all(void);
void ext_set_auth_info(const char *info);
int ext_extract_authinfo(const char *key, char *buf, size_t size);
int do_run_python_commit_script(const char *name, uint32_t flags);
void *cs_direct_access_init(const char *db);
void cs_direct_access_final(void *ctx);

#ifdef __cplusplus
}
#endif
#endif
