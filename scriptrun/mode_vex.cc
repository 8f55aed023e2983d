// Extension-service modes: start a service script, report running ones.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "modes.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/plat_path.h"

namespace {

// The soft limit of a "/proc/<pid>/limits" line, in bytes ("unlimited" 0).
bool soft_limit(const char *line, const char *label, size_t *out) {
  size_t n = strlen(label);
  if (strncmp(line, label, n) != 0) return false;
  // After the label come the soft and the hard limit. For "Max stack size   8388608   unlimited
  // bytes" the blanks are skipped and strtoull stops at the next blank, giving 8388608; the hard
  // limit is not looked at.
  const char *p = line + n;
  while (*p == ' ' || *p == '\t')
    p++;
  *out = strncmp(p, "unlimited", 9) == 0 ? 0 : size_t(strtoull(p, nullptr, 10));
  return true;
}

bool all_digits(const std::string &s) {
  // At most ten digits and not empty. The text goes into a path below /proc, so a field with a
  // slash, a sign or a blank must not pass.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string pid_file_path(const char *record) {
  // A record "abc" gives "vex_abc.pid"; run_vex_show matches the same prefix and suffix when it
  // lists the directory.
  return std::string(plat_path("/var/run/")) + "vex_" + record + ".pid";
}

// The output context of both modes; the prefix moves the service directory.
xmlSaveCtxtPtr vex_output(const args_t *args) {
  xmlSaveCtxtPtr out = lx_output_open_fd(STDOUT_FILENO);
  INSIST_MSG(out != NULL, "output != NULL");
  if (args->a_prefix) apply_prefix_rule(args->a_prefix, vex_dir, sizeof vex_dir);
  return out;
}

} // namespace

extern "C" {

void emit_vex_results(FILE *limits, const char *app, const char *pid, const char *arguments) {
  // Both sizes start at 0, so a label that is not found, a null limits file and an unlimited value
  // all print as "0B".
  size_t stack = 0, data = 0;
  char line[1024];
  // Reads limits to its end but does not close it; that stays with the caller.
  while (limits && fgets(line, sizeof line, limits)) {
    size_t v;
    if (soft_limit(line, "Max stack size", &v)) stack = v;
    if (soft_limit(line, "Max data size", &v)) data = v;
  }
  const xml_tag_t *top = mode_tag("vex-script-results");
  xml_send_open(nullptr, top, XML_SEND_OPEN, nullptr);
  xml_send_all(nullptr, mode_tag("name"), 0, nullptr, app);
  // Null means the pid file had no arguments field, and the element is left out; an empty field
  // still gives an empty element.
  if (arguments) xml_send_all(nullptr, mode_tag("arguments"), 0, nullptr, arguments);
  xml_send_all(nullptr, mode_tag("process-id"), 0, nullptr, pid);
  xml_send_all(nullptr, mode_tag("stack-segment-size"), 0, "%zuB", stack);
  xml_send_all(nullptr, mode_tag("data-segment-size"), 0, "%zuB", data);
  xml_send_close(nullptr, top, XML_SEND_OPEN);
  fflush(stdout);
}

// tolerant 0 is the start-up liveness check: it writes no report and gives
// 1 when no process of the file is alive (an empty file included).
int read_vex_pid_file(const char *path, const char *app, int tolerant) {
  // O_NOFOLLOW makes the open fail if the pid file is a symbolic link, which then counts as an
  // exited application.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    xerr_error("Application: '%s' has already exited", app);
    return 1;
  }
  char line[256];
  // The value returned when no live process is found: fine for a report, a failure for the
  // start-up check.
  int rc = tolerant ? 0 : 1;
  while (fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    if (len && line[len - 1] == '\n') line[--len] = '\0';
    char *colon = strchr(line, ':');
    // The pid is copied before the line is cut up. "1234:-a x:rest" gives pid "1234" and arguments
    // "-a x"; "1234" alone leaves arguments null.
    std::string pid(line, colon ? size_t(colon - line) : len);
    const char *arguments = nullptr;
    if (colon) {
      arguments = colon + 1;
      if (char *end = strchr(colon + 1, ':')) *end = '\0';
    }
    // A line that does not start with a plain number is skipped in both modes.
    if (!all_digits(pid)) continue;
    std::string limits = "/proc/" + pid + "/limits";
    FILE *lf = fopen(limits.c_str(), "re");
    // No limits file to open is taken to mean the process is gone. A report goes on to the next
    // line, while the start-up check gives up at this first one.
    if (!lf) {
      if (!tolerant) break;
      continue;
    }
    if (tolerant) emit_vex_results(lf, app, pid.c_str(), arguments);
    fclose(lf);
    // The first live process settles the matter, so a pid file yields at most one report.
    rc = 0;
    break;
  }
  fclose(f);
  return rc;
}

int run_vex(args_t *args) {
  xmlSaveCtxtPtr out = vex_output(args);
  int rc = 1;
  char path[2048];
  if (!args->a_file) {
    xerr_error("missing script filename");
  } else if (process_euid = geteuid(), mode_join(path, sizeof path, vex_dir, args->a_file)) {
    if (is_script_python(path)) load_python_runtime();
    int fd = mode_open_script(path, args->a_mode);
    if (fd >= 0 && !mode_check_digests(fd, path, args)) {
      xerr_progress(0, "running %s script '%s'", args->a_mode, args->a_file);
      xerr_progress(0, "opening %s script '%s'", args->a_mode, path);
      xerr_progress(0, "reading %s script '%s'", args->a_mode, args->a_file);
      // The runner takes the path, so the descriptor is closed before the service starts; -1 keeps
      // the close below from doing it twice.
      close(fd);
      fd = -1;
      mode_send_pipe("more-no-more");
      rc = do_run_python_vex_script(args->a_file, path, script_params, args->a_flags, 4,
                                    vex_user_name);
    }
    if (fd >= 0) close(fd);
  }
  lx_output_close(out);
  return rc;
}

int run_vex_show(args_t *args) {
  xmlSaveCtxtPtr out = vex_output(args);
  int rc = 0;
  if (!args->a_file) {
    xerr_error("missing script filename");
    rc = 1;
  } else if (!strcmp(args->a_file, "all")) {
    const char *dir = plat_path("/var/run/");
    DIR *d = opendir(dir);
    if (!d) {
      xerr_error("open failed: '%s'", plat_strerror(errno));
      rc = 1;
    } else {
      // Set by a matching file name, not by a live process: the warning means there were no pid
      // files, and rc stays 0 with it.
      bool any = false;
      for (struct dirent *e; (e = readdir(d));) {
        size_t n = strlen(e->d_name);
        // "vex_" and ".pid" make 8 characters, so a longer name is needed to leave something
        // between them: "vex_a.pid" has 9 and passes, "vex_.pid" does not.
        if (n <= 8 || strncmp(e->d_name, "vex_", 4) || strcmp(e->d_name + n - 4, ".pid")) continue;
        any = true;
        mode_set_record("", e->d_name);
        // The + 4 steps over "vex_" in the record name, so the report shows the service and not
        // the file.
        rc = read_vex_pid_file((std::string(dir) + e->d_name).c_str(), record_filename + 4, 1);
      }
      closedir(d);
      if (!any) xerr_warning("No active extension-services");
    }
  } else {
    char path[2048];
    rc = 1;
    if (mode_join(path, sizeof path, vex_dir, args->a_file)) {
      int fd = mode_open_script(path, args->a_mode);
      // The pid file is consulted only if the service script itself can be opened and matches its
      // digests; otherwise rc stays 1.
      if (fd >= 0 && !mode_check_digests(fd, path, args)) {
        // Must come before the next line, which uses record_filename both to build the pid file
        // path and as the reported name.
        mode_set_record("", args->a_file);
        rc = read_vex_pid_file(pid_file_path(record_filename).c_str(), record_filename, 1);
      }
      if (fd >= 0) close(fd);
    }
  }
  lx_output_close(out);
  return rc;
}

} // extern "C"
