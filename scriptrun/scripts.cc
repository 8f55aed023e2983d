// Script directories, script lists, digests, input documents, stylesheet
// parameters, debugger runs and dampening.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libxslt/xsltutils.h>
#include <md5.h>
#include <sha1.h>
#include <sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "quarn/logging.h"
#include "quarn/path_table.h"
#include "quarn/plat_const.h"
#include "quarn/plat_verify.h"
#include "quarn/product.h"
#include "quarn/qtime.h"
#include "quarn/str.h"
#include "quarn/vorm.h"
#include "scriptrun.h"

extern "C" {

char scriptruns_dir[1024], op_dir[1024], event_dir[1024], snmp_dir[1024], vex_dir[1024],
    action_dir[1024];
script_entry_t *script_list;
script_entry_t **script_list_tail = &script_list;
script_entry_t *change_based_script_list;
script_entry_t **change_based_script_list_tail = &change_based_script_list;
const char **script_params;
int max_param;
unsigned dampen_time_interval, dampen_cpu_factor, dampen_line_interval;
unsigned dampen_steps;
struct rusage start_rusage;

} // extern "C"

namespace {

struct timespec dampen_last_time;
struct rusage dampen_last_usage;

void real_now(struct timespec *ts) {
  clock_gettime(CLOCK_REALTIME, ts);
}
void real_usage(struct rusage *ru) {
  getrusage(RUSAGE_SELF, ru);
}
void real_sleep(unsigned usec) {
  struct timespec ts = {time_t(usec / 1000000), long(usec % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
dampen_now_fn g_now = real_now;
dampen_usage_fn g_usage = real_usage;
dampen_sleep_fn g_sleep = real_sleep;

void dirset(char *dir, const char *a, const char *b) {
  snprintf(dir, 1024, "%s%s", a, b);
}

std::string digest(int fd, int kind) {
  MD5_CTX m;
  SHA1_CTX s1;
  SHA2_CTX s2;
  if (kind == 0) MD5Init(&m);
  if (kind == 1) SHA1Init(&s1);
  if (kind == 2) SHA256Init(&s2);
  unsigned char buf[8192];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    off += n;
    if (kind == 0) MD5Update(&m, buf, size_t(n));
    if (kind == 1) SHA1Update(&s1, buf, size_t(n));
    if (kind == 2) SHA256Update(&s2, buf, size_t(n));
  }
  char hex[SHA256_DIGEST_STRING_LENGTH];
  if (kind == 0) MD5End(&m, hex);
  if (kind == 1) SHA1End(&s1, hex);
  if (kind == 2) SHA256End(&s2, hex);
  return hex;
}

const char *base_name(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

bool append_entry(script_entry_t ***tail, int fd, const char *name, const char *path) {
  auto *e = static_cast<script_entry_t *>(calloc(1, sizeof(script_entry_t)));
  if (!e) return false;
  e->fd = fd;
  e->name = strdup(name);
  e->path = path ? strdup(path) : nullptr;
  if (!e->name || (path && !e->path)) {
    free(e->name);
    free(e->path);
    free(e);
    return false;
  }
  **tail = e;
  *tail = &e->next;
  return true;
}

// An XPath string literal for a parameter value. Values are evaluated as
// XPath by libxslt, so a value that holds apostrophes is written in a form
// that keeps it a literal.
std::string quoted(const char *value) {
  std::string v = value ? value : "";
  if (v.find('\'') == std::string::npos) return "'" + v + "'";
  if (v.find('"') == std::string::npos) return "\"" + v + "\"";
  std::string r = "concat(";
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t q = v.find('\'', start);
    std::string part = v.substr(start, q == std::string::npos ? std::string::npos : q - start);
    if (!part.empty()) {
      r += (first ? "'" : ", '") + part + "'";
      first = false;
    }
    if (q == std::string::npos) break;
    r += first ? "\"'\"" : ", \"'\"";
    first = false;
    start = q + 1;
  }
  return r + ")";
}

} // namespace

extern "C" {

void set_script_dirs(uint32_t flags) {
  const char *base = (flags & RF_CONFIG_DIR) ? "/config/scripts/" : "/var/db/scripts/";
  dirset(scriptruns_dir, base, "commit/");
  dirset(op_dir, base, "op/");
  dirset(event_dir, base, "event/");
  dirset(snmp_dir, "/var/run/scripts", "/snmp/");
  dirset(vex_dir, "/var/run/scripts", "/vex/");
  dirset(action_dir, "/var/run/scripts", "/action/");
  // A translation run reads its scripts from the translation directory.
  if (in_translation_work && scripts_dir) dirset(scriptruns_dir, scripts_dir, "");
}

void apply_prefix_rule(const char *prefix, char *dir, size_t size) {
  if (!prefix) return;
  char buf[1024];
  snprintf(buf, sizeof buf, "%s%s", prefix, scripts_dir ? scripts_dir : dir);
  size_t n = strlen(buf);
  if (n > 1 && buf[n - 1] == '/') buf[n - 1] = '\0';
  snprintf(dir, size, "%s", buf);
  path_set_prefix(prefix);
}

int open_script(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // A symbolic link opens only as a verified (signed) file.
  if (errno == ELOOP || errno == EMLINK) return plat_open_verified(path, O_RDONLY | QUARN_O_VERIFY);
  return -1;
}

int list_name_ok(const char *dir, const char *name) {
  if (strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..") || strlen(name) > NAME_MAX) {
    xerr_error("invalid filename: %s/%s", dir, name);
    return 0;
  }
  return 1;
}

int build_commit_script_list(xmlDocPtr doc, xmlNodePtr root, uint32_t flags) {
  // In parentheses: libxml2 evaluates a bare union of paths as a stream,
  // visiting every node of the configuration down to the paths' depth; as
  // an expression it steps down the two paths only. The nodes are the same.
  xmlNodeSetPtr set = lx_xpath_select(doc, root,
                                      "(configuration/system/scripts/commit           | "
                                      "configuration/system/undocumented/scripts/commit)");
  if (lx_nodeset_size(set) == 0) {
    xerr_progress(0, "no commit scripts are configured");
    if (set) xmlXPathFreeNodeSet(set);
    return 0;
  }
  int rc = 0;
  int cursor = 0;
  for (xmlNodePtr node; rc == 0 && (node = lx_nodeset_next(set, &cursor));) {
    for (xmlNodePtr c = node->children; rc == 0 && c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      ctrace(trace_file, TR_DEBUG, "scriptrun: work: script %s/%p", lx_node_name(c), (void *)c);
      if (strcmp(lx_node_name(c), "file") != 0) continue;
      const char *name = lx_node_child_value(c, "name");
      bool strict = lx_node_child_value(c, "strict") != nullptr;
      bool optional = lx_node_child_value(c, "optional") != nullptr;
      ctrace(trace_file, TR_DEBUG, "scriptrun: work: script %p %s -> %s%s%s", (void *)c,
             lx_node_name(c), name ? name : "", strict ? " strict" : "",
             optional ? " optional" : "");
      if (!name || !*name) continue;
      static const char *const md5_path[] = {"checksum", "md5", nullptr};
      static const char *const sha1_path[] = {"checksum", "sha1", nullptr};
      static const char *const sha256_path[] = {"checksum", "sha-256", nullptr};
      xmlNodePtr n5 = lx_node_find(c, md5_path), n1 = lx_node_find(c, sha1_path),
                 n2 = lx_node_find(c, sha256_path);
      if (strict && !(flags & RF_STRICT)) {
        ctrace(trace_file, TR_DEBUG, "scriptrun: skipping strict script '%s'", name);
        continue;
      }
      if (!list_name_ok(scriptruns_dir, name)) continue; // skipped: the others run
      char path[2048];
      snprintf(path, sizeof path, "%s/%s", scriptruns_dir, name);
      xerr_progress(0, "opening commit script '%s'", path);
      int fd = open_script(path);
      if (fd < 0) {
        if (optional) {
          ctrace(trace_file, TR_DEBUG, "scriptrun: optional script is missing: %s", path);
          continue;
        }
        xerr_error("could not open commit script: %s: %s", path, plat_strerror(errno));
        rc = 1;
        break;
      }
      struct stat st = {};
      if (fstat(fd, &st) != 0) ctrace(trace_file, TR_EVENTS, "stat of %s failed", path);
      // Digests of the open file: the file checked is the file run.
      std::string d5 = digest(fd, 0), d1 = digest(fd, 1), d2 = digest(fd, 2);
      const char *bad = nullptr;
      if (n5 && d5 != lx_node_value(n5))
        bad = "MD5 value does not match for file: %s";
      else if (n1 && d1 != lx_node_value(n1))
        bad = "SHA1 value does not match for file: %s";
      else if (n2 && d2 != lx_node_value(n2))
        bad = "SHA-256 value does not match for file: %s";
      if (bad) {
        xerr_error(bad, base_name(path));
        close(fd);
        rc = 1;
        break;
      }
      ctrace(trace_file, TR_EVENTS,
             "script file '%s': size = %llu ; md5 = %s sha1 = %s sha-256 = %s", path,
             (unsigned long long)st.st_size, d5.c_str(), d1.c_str(), d2.c_str());
      if (!append_entry(&script_list_tail, fd, name, path)) {
        xerr_error("out of memory");
        close(fd);
        rc = 1;
      }
    }
  }
  xmlXPathFreeNodeSet(set);
  return rc;
}

int script_list_has(script_entry_t *list, const char *name) {
  for (; list; list = list->next)
    if (list->name && !strcmp(list->name, name)) return 1;
  return 0;
}

int str_in_list(const char *name, const char *const *list) {
  for (; list && *list; list++)
    if (!strcmp(*list, name)) return 1;
  return 0;
}

void read_change_based_scripts(void) {
  char path[2048];
  const char *dir = path_corvane_scriptrun_out_dir();
  size_t n = strlen(dir);
  snprintf(path, sizeof path, n && dir[n - 1] == '/' ? "%s%s" : "%s/%s", dir,
           "change_based_tr_scripts");
  FILE *f = fopen(path, "re");
  if (!f) {
    xerr_progress(0, "Running all the translation scripts");
    return;
  }
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    if (len && line[len - 1] == '\n') line[--len] = '\0'; // a last line may lack its newline
    if (!len || script_list_has(change_based_script_list, line)) continue;
    if (!append_entry(&change_based_script_list_tail, -1, line, nullptr)) {
      xerr_error("out of memory");
      break;
    }
  }
  fclose(f);
}

int build_translation_script_list(void) {
  read_change_based_scripts();
  if (!change_based_script_list) {
    // The directory the scripts are opened from (the translation directory,
    // under the prefix when there is one).
    DIR *d = opendir(scriptruns_dir);
    if (!d) {
      xerr_error("could not open translation script directory: %s: %s", scriptruns_dir,
                 plat_strerror(errno));
      return 1;
    }
    for (struct dirent *e; (e = readdir(d));) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      if (!append_entry(&change_based_script_list_tail, -1, e->d_name, nullptr)) {
        closedir(d);
        xerr_error("out of memory");
        return 1;
      }
    }
    closedir(d);
  }
  for (script_entry_t *e = change_based_script_list; e; e = e->next) {
    if (!list_name_ok(scriptruns_dir, e->name)) continue;
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", scriptruns_dir, e->name);
    xerr_progress(0, "opening translation script '%s'", path);
    int fd = open_script(path);
    if (fd < 0) {
      xerr_error("could not open translation script: %s: %s", path, plat_strerror(errno));
      return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) ctrace(trace_file, TR_EVENTS, "stat of %s failed", path);
    if (!append_entry(&script_list_tail, fd, e->name, path)) {
      close(fd);
      xerr_error("out of memory");
      return 1;
    }
  }
  return 0;
}

int read_input_document(const char *file, xmlDocPtr *out, int kind) {
  struct {
    const char *reading, *testing, *what, *root;
  } const kinds[] = {
      {"reading commit script configuration", "testing commit script configuration",
       "configuration", "commit-script-input"},
      {"reading op script input details", "testing op details", "op details", "op-script-input"},
      {"reading action script input details", "testing action details", "action details",
       "action-script-input"},
      {"reading event details", "testing event details", "event details", "event-script-input"}};
  const auto &k = kinds[kind == 0 ? 0 : kind == 1 ? 1 : kind == 5 ? 2 : 3];
  xerr_progress(0, "%s", k.reading);
  INSIST(out != NULL);
  xmlDocPtr doc = lx_document_read(file);
  if (!doc) {
    xerr_error("error reading %s: %s", k.what, file);
    return 1;
  }
  xerr_progress(0, "%s", k.testing);
  xmlNodePtr root = lx_document_root(doc);
  if (!root) {
    xerr_error("%s has no root: %s", k.what, file);
    lx_document_free(doc);
    return 1;
  }
  if (strcmp(lx_node_name(root), k.root) != 0) {
    xerr_error("%s has bad root: %s", k.what,
               lx_node_name(root) ? lx_node_name(root) : "(missing)");
    lx_document_free(doc);
    return 1;
  }
  *out = doc;
  return 0;
}

xmlNodePtr result_children(xmlDocPtr doc) {
  return lx_node_children(lx_document_root(doc));
}

void set_global_params(uint32_t flags) {
  const char *product = get_product_name();
  add_param("product", product ? product : "");
  if (flags & RF_STRICT) add_param("strict", "true");
  char user[65] = "";
  if (client_user_name)
    add_param("user", client_user_name);
  else if (ext_extract_authinfo("user", user, sizeof user) == 0 && *user)
    add_param("user", user);
  else {
    const char *login = getlogin();
    add_param("user", login ? login : "(unknown)");
  }
  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    add_param("hostname", host);
  }
  time_t now = time(nullptr);
  char ct[32];
  if (ctime_r(&now, ct)) {
    ct[24] = '\0';
    add_param("localtime", ct);
  }
  const char *iso = quarn_time_isostr(now);
  add_param("localtime_iso", iso);
  add_param("localtime-iso", iso);
}

void add_param(const char *name, const char *value) {
  if (!name) return;
  std::string q = quoted(value);
  int n = 0;
  for (; script_params && script_params[2 * n]; n++) {
    if (!strcmp(script_params[2 * n], name)) {
      free((void *)script_params[2 * n + 1]);
      script_params[2 * n + 1] = strdup(q.c_str());
      return;
    }
  }
  if (2 * (n + 1) + 1 > 2 * max_param) {
    const char **params =
        static_cast<const char **>(realloc(script_params, sizeof(char *) * 2 * (max_param + 32)));
    INSIST(params != NULL);
    max_param += 32;
    script_params = params;
  }
  script_params[2 * n] = strdup(name);
  script_params[2 * n + 1] = strdup(q.c_str());
  script_params[2 * n + 2] = nullptr;
}

xmlDocPtr run_script_debugger(const char *path, xmlDocPtr input, const char **params, int commit) {
  char buf[1024];
  if (!vormFindIncludeFile(path, buf, sizeof buf)) {
    xerr_error("file open failed for '%s'", path);
    return nullptr;
  }
  xmlDocPtr doc = vormLoadFile(buf, nullptr, 0, 0);
  if (!doc) {
    xerr_error("cannot parse: '%s'", path);
    return nullptr;
  }
  xsltStylesheetPtr style = xsltParseStylesheetDoc(doc);
  if (!style || lx_style_failed(style)) {
    xerr_error("%d errors parsing script: '%s'", style && style->errors ? style->errors : 1, path);
    if (style)
      xsltFreeStylesheet(style);
    else
      xmlFreeDoc(doc);
    return nullptr;
  }
  vormDebugInit();
  vormDebugSetStylesheet(style);
  xmlDocPtr res =
      vormDebugApplyStylesheet(path, style, commit ? "translation" : nullptr, input, params);
  vormEnable(0);
  xsltFreeStylesheet(style);
  return res;
}

void dampen_set_clock(dampen_now_fn now, dampen_usage_fn usage, dampen_sleep_fn sleeper) {
  g_now = now ? now : real_now;
  g_usage = usage ? usage : real_usage;
  g_sleep = sleeper ? sleeper : real_sleep;
}

static void dampen_debug_hook(xmlNodePtr, xmlNodePtr, xsltTemplatePtr, xsltTransformContextPtr) {
  dampen_check();
}
void dampen_start(void) {
  g_now(&dampen_last_time);
  dampen_last_usage = start_rusage;
  xsltSetDebuggerStatus(1);
  void *handlers[3] = {(void *)dampen_debug_hook, nullptr, nullptr};
  xsltSetDebuggerCallbacks(3, handlers);
}

void dampen_check(void) {
  dampen_steps++;
  if (dampen_line_interval == 0 || dampen_steps % dampen_line_interval != 0) return;
  struct timespec now;
  g_now(&now);
  uint32_t elapsed = uint32_t((now.tv_sec - dampen_last_time.tv_sec) * 1000000 +
                              (now.tv_nsec - dampen_last_time.tv_nsec) / 1000);
  dampen_last_time = now;
  struct rusage ru;
  g_usage(&ru);
  auto usec = [](const struct rusage &r) {
    return int64_t(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  uint32_t cpu = uint32_t(usec(ru) - usec(dampen_last_usage));
  dampen_last_usage = ru;
  if (elapsed == 0) return; // no time passed: nothing to measure
  uint32_t share = uint32_t(uint64_t(cpu) * 100 / elapsed);
  if (share <= dampen_cpu_factor) return;
  ctrace(trace_file, TR_EVENTS, "scriptrun: pausing for %lu useconds",
         (unsigned long)dampen_time_interval);
  g_sleep(dampen_time_interval);
  ctrace(trace_file, TR_EVENTS, "scriptrun: resumed");
}

void script_fd_digest(int fd, int kind, char *hex, size_t size) {
  snprintf(hex, size, "%s", digest(fd, kind).c_str());
}

} // extern "C"
