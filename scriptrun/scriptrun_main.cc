// Main program: options, mode table, trace set-up, results element, exit status.
#include <dlfcn.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "quarn/bits.h"
#include "quarn/daemon_version.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/plat_syslog.h"
#include "quarn/vorm.h"
#include "rpc.h"
#include "scriptrun.h"

extern "C" {

const mode_row_t mode_table[] = {{"scriptrun", 7, "scriptrun.log", run_commit},
                                 {"op", 25, "op-script.log", run_op_event},
                                 {"vex", 17, "vex.log", run_vex},
                                 {"vex_show", 17, "vex.log", run_vex_show},
                                 {"complete", 23, "op-script.log", run_complete},
                                 {"event", 12, "escript.log", run_op_event},
                                 {"vormify", 29, "vormify.log", run_vormify},
                                 {"unvormify", 32, "vormify.log", run_unvormify},
                                 {"escriptdefinition", 11, "escript.log", run_event_definition},
                                 {"snmp", 0, "snmp.log", run_snmp},
                                 {"action", 1, "action.log", run_action},
                                 {nullptr, 0, nullptr, nullptr}};

const char *program_name = "scriptrun";
const char *mode_name;
const char *source_daemon_name;
trace_file_t *trace_file;
int allow_transients;
int invoke_debugger;
int invoke_remote_debugger;
const char *filename_changes;
const char *filename_transients;
int direct_access;
const char *direct_access_db;
int input_fd = -1;
int is_daemonize_app;
const char *vex_user_name;
int escript_optional;
const char *script_user_name;
const char *client_user_name;
char *scripts_dir;
int pending_commit;
int in_translation_work;
int dampen;
int no_custom_handlers;
void *dlhandle;
const char *python_library_path = "/usr/lib/libpython.so.2";
int script_fault;

static const bit_value_t trace_flag_names[] = {{TR_ALL, "all"},
                                               {TR_XSLT, "xslt"},
                                               {TR_INPUT, "input"},
                                               {TR_OUTPUT, "output"},
                                               {TR_EVENTS, "events"},
                                               {TR_DEBUG, "debug"},
                                               {TR_OFFLINE, "offline"},
                                               {TR_ARGUMENTS, "arguments"},
                                               {TR_RPC, "rpc"},
                                               {TR_RUSAGE, "rusage"},
                                               {0, nullptr}};

static void *start_brk;

int mode_name_matches(const char *arg) {
  size_t n = strlen(arg);
  for (int i = 0; mode_table[i].m_name; i++)
    if (!strncmp(mode_table[i].m_name, arg, n)) return i;
  return -1;
}

int is_python_filename(const char *name) {
  const char *dot = name ? strrchr(name, '.') : nullptr;
  return dot && (!strcmp(dot + 1, "py") || !strcmp(dot + 1, "pyc"));
}

// A process without root rights has nothing to give up.
static bool unprivileged(void) {
  return geteuid() != 0 && getuid() != 0;
}

// Root's supplementary groups, put aside while a script runs as "nobody".
static gid_t saved_groups[NGROUPS_MAX];
static int saved_ngroups = -1;

int priv_nobody(void) {
  if (unprivileged()) return 1;
  struct group *gr = getgrnam("wheel");
  if (!gr) return 0;
  gid_t gid = gr->gr_gid;
  struct passwd *pw = getpwnam("nobody");
  if (!pw || pw->pw_uid == 0) return 0;
  uid_t uid = pw->pw_uid;
  saved_ngroups = getgroups(NGROUPS_MAX, saved_groups);
  if (saved_ngroups < 0 || setgroups(1, &gid) != 0) return 0;
  if (setegid(gid) != 0) return 0;
  if (seteuid(uid) != 0) return 0;
  return 1;
}

void priv_restore(void) {
  if (unprivileged()) return;
  if (seteuid(0) != 0 || setegid(0) != 0) {
    logging(LOG_ERR, "unable to restore privileges: %s", plat_strerror(errno));
    return;
  }
  if (saved_ngroups >= 0 && setgroups(size_t(saved_ngroups), saved_groups) != 0)
    logging(LOG_ERR, "unable to restore groups: %s", plat_strerror(errno));
  saved_ngroups = -1;
}

int priv_nobody_python(void) {
  struct group *gr = getgrnam("nobody");
  if (!gr) return 0;
  gid_t gid = gr->gr_gid;
  struct passwd *pw = getpwnam("nobody");
  if (!pw || pw->pw_uid == 0) return 0;
  uid_t uid = pw->pw_uid;
  // No supplementary group of root may survive the switch.
  if (setgroups(1, &gid) != 0 && errno != EPERM) return 0;
  if (setgid(gid) != 0) return 0;
  if (setuid(uid) != 0) return 0;
  return 1;
}

void trace_rusage(int who, const char *label) {
  struct rusage ru;
  if (getrusage(who == 0 ? RUSAGE_SELF : RUSAGE_CHILDREN, &ru) != 0 || ru.ru_maxrss == 0) return;
  ctrace(trace_file, TR_RUSAGE, "%s: resource statistics::", label);
  ctrace(trace_file, TR_RUSAGE, "%s:  cpu: user %ld.%06ld, system %ld.%06ld", label,
         (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec,
         (long)ru.ru_stime.tv_usec);
  if (who == 0)
    ctrace(trace_file, TR_RUSAGE, "%s:  data: sbrk %u", label,
           unsigned((char *)sbrk(0) - (char *)start_brk));
  ctrace(trace_file, TR_RUSAGE, "%s:  memory: maxrss %ld (ixrss %ld, idrss %ld, isrss %ld)", label,
         ru.ru_maxrss, ru.ru_ixrss, ru.ru_idrss, ru.ru_isrss);
  ctrace(trace_file, TR_RUSAGE, "%s:  paging: faults %ld, reclaims %ld, swaps %ld", label,
         ru.ru_majflt, ru.ru_minflt, ru.ru_nswap);
  ctrace(trace_file, TR_RUSAGE,
         "%s:  other: inb %ld, outb %ld, snd %ld, rcv %ld, sig %ld, csw %ld, icsw %ld", label,
         ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd, ru.ru_msgrcv, ru.ru_nsignals, ru.ru_nvcsw,
         ru.ru_nivcsw);
}

void set_data_size_limit(long long size) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_DATA, &rl) != 0) return;
  ctrace(trace_file, TR_RUSAGE, "Process's current softlimit [%lld] hardlimit [%lld]",
         (long long)rl.rlim_cur, (long long)rl.rlim_max);
  if (rl.rlim_cur == RLIM_INFINITY || (long long)rl.rlim_cur >= size) {
    ctrace(trace_file, TR_RUSAGE, "Process's limits are already set by parent process");
    return;
  }
  rl.rlim_cur = rlim_t(size);
  if (setrlimit(RLIMIT_DATA, &rl) != 0)
    ctrace(trace_file, TR_RUSAGE, "Setting the data segment size to %lld failed: %s", size,
           plat_strerror(errno));
  getrlimit(RLIMIT_DATA, &rl);
  ctrace(trace_file, TR_RUSAGE, "Process's changed softlimit [%lld] hardlimit [%lld]",
         (long long)rl.rlim_cur, (long long)rl.rlim_max);
}

static void usage(void) {
  fprintf(stderr, "Usage:\n  %s [options]\n\n", program_name);
  exit(1);
}

static char *copy_without_slash(const char *s) {
  char *c = strdup(s);
  INSIST(c != NULL);
  size_t n = strlen(c);
  if (n > 0 && c[n - 1] == '/') c[n - 1] = '\0';
  return c;
}

static void progress_cb(int flags, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  xerr_progress(flags, "%s", buf);
}

int scriptrun_main(int argc, char **argv) {
  lx_memory_init(); // before anything reaches libxml2
  lx_no_network();
  args_t args = {};
  getrusage(RUSAGE_SELF, &start_rusage);
  start_brk = sbrk(0);
  if (argc > 0 && argv[0]) {
    const char *slash = strrchr(argv[0], '/');
    program_name = slash ? slash + 1 : argv[0];
  }
  int nparams = 0, max_params = 32;
  args.a_params = static_cast<const char **>(calloc(size_t(max_params) + 1, sizeof(char *)));
  INSIST(args.a_params != NULL);

  int trace_files = 3;
  uint32_t trace_size = 0x20000;
  args.a_oid_op = -1;
  int mode = -1;
  const char *log_name = nullptr;
  const char *auth = nullptr, *login_class = nullptr;
  long long data_limit = 0;
  int version = 0, version_detail = 0, perm_toggle = 0, usec_toggle = 0;
  bool named[32] = {};
  bool trace_all = false;

  static const char optstring[] =
      "+a:AbBc:CE:d:D:f:F:g:G:h:H:i:jJ:lL:Mm:n:N:Oo:p:PQR:sS:t:T:u:UvV:wWXYZz5:1:2:";
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, optstring)) != -1) {
    switch (c) {
    case 'a': {
      if (optind >= argc) usage(); // a name without its value
      const char *value = argv[optind++];
      if (nparams == max_params) {
        max_params += 32;
        args.a_params = static_cast<const char **>(
            realloc(args.a_params, (size_t(max_params) + 1) * sizeof(char *)));
        INSIST(args.a_params != NULL);
      }
      args.a_params[nparams++] = optarg;
      add_param(optarg, value);
      break;
    }
    case 'A':
      allow_transients = 1;
      break;
    case 'b':
      invoke_debugger = 1;
      break;
    case 'B':
      invoke_remote_debugger = 1;
      break;
    case 'c':
      filename_changes = optarg;
      break;
    case 'C':
      args.a_flags ^= RF_CONFIG_DIR;
      break;
    case 'd':
      data_limit = strtoll(optarg, nullptr, 0);
      break;
    case 'D':
      direct_access = 1;
      direct_access_db = optarg;
      break;
    case 'E':
      auth = optarg;
      break;
    case 'f':
      args.a_file = optarg;
      break;
    case 'F':
      trace_files = atoi(optarg);
      break;
    case 'g':
      args.a_oid = optarg;
      args.a_oid_op = 0;
      break;
    case 'G':
      dampen_time_interval = unsigned(strtoul(optarg, nullptr, 0));
      break;
    case 'h':
      dampen_cpu_factor = unsigned(strtoul(optarg, nullptr, 0));
      break;
    case 'H':
      dampen_line_interval = unsigned(strtoul(optarg, nullptr, 0));
      break;
    case 'i':
      input_fd = atoi(optarg);
      break;
    case 'j':
      is_daemonize_app = 1;
      break;
    case 'J':
      vex_user_name = optarg;
      break;
    case 'l':
      args.a_flags ^= RF_SYSLOG;
      break;
    case 'L':
      trace_size = uint32_t(strtoul(optarg, nullptr, 0));
      break;
    case 'm':
      mode = mode_name_matches(optarg);
      if (mode < 0) usage();
      break;
    case 'M':
      args.a_tempfile = 1;
      break;
    case 'n':
      args.a_oid = optarg;
      args.a_oid_op = 1;
      break;
    case 'N': {
      uint32_t v = bit_value_decode(trace_flag_names, optarg);
      if (v == 0xffffffffu) {
        fprintf(stderr, "%s: unknown trace flag: %s\n", program_name, optarg);
      } else if (v == TR_ALL) {
        trace_all = true;
      } else {
        named[((v >> 8) & 0x7f) % 32] = true;
      }
      break;
    }
    case 'O':
      escript_optional = 1;
      break;
    case 'o':
      args.a_output = optarg;
      break;
    case 'p':
      free(args.a_prefix);
      args.a_prefix = copy_without_slash(optarg);
      break;
    case 'P':
      args.a_flags ^= RF_PROGRESS;
      break;
    case 'Q':
      args.a_flags ^= RF_PYTHON_OK;
      break;
    case 'R':
      script_user_name = optarg;
      break;
    case 's':
      args.a_flags ^= RF_STRICT;
      break;
    case 'S':
      free(scripts_dir);
      scripts_dir = copy_without_slash(optarg);
      break;
    case 't':
      filename_transients = optarg;
      break;
    case 'T':
      log_name = optarg;
      break;
    case 'u':
      client_user_name = optarg;
      break;
    case 'U':
      no_custom_handlers = 1;
      break;
    case 'v':
      version++;
      break;
    case 'V':
      login_class = optarg;
      break;
    case 'w':
      pending_commit = 1;
      break;
    case 'W':
      perm_toggle ^= 1;
      break;
    case 'X':
      version_detail ^= 1;
      break;
    case 'Y':
      args.a_flags ^= RF_TRANSLATION;
      in_translation_work = 1;
      free(scripts_dir);
      scripts_dir = strdup("/var/db/scripts/translation/");
      break;
    case 'z':
      dampen = 1;
      break;
    case 'Z':
      usec_toggle ^= 1;
      break;
    case '5':
      args.a_md5 = optarg;
      break;
    case '1':
      args.a_sha1 = optarg;
      break;
    case '2':
      args.a_sha256 = optarg;
      break;
    default:
      usage();
    }
  }
  if (version) {
    show_daemon_version(0, version, version_detail);
    exit(0);
  }
  args.a_params[nparams] = nullptr;
  bool python_file = is_python_filename(args.a_file);
  if (auth) {
    if (!login_class) {
      ext_set_auth_info(auth);
    } else if (python_file) {
      plat_syslog(LOG_DAEMON | LOG_WARNING, "allow-commands is not supported for python scripts");
      ext_set_auth_info(auth);
    } else {
      static char buf[1024];
      snprintf(buf, sizeof buf, "%s class %s", auth, login_class);
      ext_set_auth_info(buf);
    }
  }
  if (!dampen_cpu_factor) dampen_cpu_factor = 20;
  if (!dampen_time_interval) dampen_time_interval = 100;
  if (!dampen_line_interval) dampen_line_interval = 10;
  if (dampen) {
    if (python_file) {
      plat_syslog(LOG_DAEMON | LOG_WARNING, "dampen is not supported for python scripts");
    } else {
      dampen_start();
      plat_syslog(LOG_DAEMON | LOG_NOTICE, "dampen is set with %s: %lu, %s: %lu, %s: %lu",
                  "time-interval", (unsigned long)dampen_time_interval, "cpu-factor",
                  (unsigned long)dampen_cpu_factor, "line-interval",
                  (unsigned long)dampen_line_interval);
    }
  }
  unsigned seed;
  if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = unsigned(getpid() ^ time(nullptr));
  srandom(seed);

  const mode_row_t *row = &mode_table[mode < 0 ? 0 : mode];
  mode_name = row->m_name;
  if (!log_name) log_name = row->m_log;
  char trace_path[1024];
  snprintf(trace_path, sizeof trace_path, "%s%s%s", args.a_prefix ? args.a_prefix : "", "/var/log/",
           log_name);
  if (!strcmp(mode_name, "op"))
    source_daemon_name = "op-script";
  else if (!strcmp(mode_name, "event"))
    source_daemon_name = "event-script";
  else if (!strcmp(mode_name, "snmp"))
    source_daemon_name = "snmp-script";
  else if (!strcmp(mode_name, "action"))
    source_daemon_name = "action-script";
  else if (!strncmp(mode_name, "vex", 3))
    source_daemon_name = "extension-service";
  else
    source_daemon_name = "commit-script";

  trace_file = trace_file_open(trace_file, trace_path, trace_size, trace_files);
  INSIST_MSG(trace_file, trace_path);
  if (!trace_file) exit(1);
  if (usec_toggle) trace_aux_flags_set(trace_file, TRACE_AUX_USEC);
  trace_set_file_perms(trace_file, perm_toggle ? 0644 : 0600);
  if (trace_all) {
    trace_flag_set(trace_file, TRACE_ALL);
  } else {
    for (unsigned v = 0x200; v <= 0x7f00; v += 0x100)
      if (named[(v >> 8) % 32]) trace_flag_set(trace_file, v);
  }
  trace_flag_set(trace_file, TR_EVENTS);
  if (data_limit) set_data_size_limit(data_limit);
  if (FILE *tf = trace_fileptr(trace_file)) vormTraceToFile(tf);
  ctrace(trace_file, TR_EVENTS, "%s script processing begins", mode_name);
  if (trace_flag_is_set(trace_file, TR_ARGUMENTS))
    for (int i = 0; i < argc; i++) {
      // The authorisation text of -E stays out of the trace.
      bool hide = i > 0 && !strcmp(argv[i - 1], "-E");
      bool joined = !strncmp(argv[i], "-E", 2) && argv[i][2];
      ctrace(trace_file, TR_ARGUMENTS, "arg: %s",
             hide     ? "(hidden)"
             : joined ? "-E(hidden)"
                      : argv[i]);
    }
  const xml_tag_t *tag = row->m_tag ? &odl_scriptrun_tags[row->m_tag] : nullptr;
  // From the results element's start on, a signal stops the run with the
  // element closed.
  run_stop_install();
  if (tag) xml_send_open(nullptr, tag, XML_SEND_OPEN, nullptr);
  xerr_emit_progress((args.a_flags & RF_PROGRESS) != 0);
  vormProgressEnable(progress_cb, nullptr);

  args.a_mode = mode_name;
  args.a_argv = argv + optind;
  set_script_dirs(args.a_flags);
  int rc = row->m_handler(&args);
  if (run_stop_output()) {
    // A stopped run fails, and the children of its sessions end with it.
    run_stop_report(row == &mode_table[0] ? "commit" : mode_name, args.a_file);
    js_session_close_all();
    script_fault = 0;
    rc = 1;
  }

  if (dlhandle) {
    dlclose(dlhandle);
    dlhandle = nullptr;
  }
  free(args.a_prefix);
  free(args.a_params);
  ctrace(trace_file, TR_EVENTS, "%s script processing ends", mode_name);
  if (trace_flag_is_set(trace_file, TR_RUSAGE)) {
    trace_rusage(0, "self");
    trace_rusage(-1, "chld");
  }
  trace_file_flush(trace_file);
  if (tag) xml_send_close(nullptr, tag, XML_SEND_OPEN);
  fflush(stdout);
  // A failing handler is a failed run; a fault a script reported in the
  // results document is the script's result.
  if (rc != 0) return script_fault ? 0 : 1;
  return vormGetExitCode();
}

} // extern "C"
