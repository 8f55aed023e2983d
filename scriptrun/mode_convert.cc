// Event-definition collection and the XSLT/Vorm conversions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "modes.h"
#include "quarn/logging.h"
#include "quarn/plat_const.h"
#include "quarn/vorm.h"

namespace {

// Converts scripts between forms and gathers their event definitions, each through its own entry
// point. All three pick the output through open_target, and where a temporary file was asked for
// they print its name only after the content is written, so the name stands for a finished file.
// Event collection writes the opening tag itself, lets an XML save context append nodes to the
// same descriptor, then writes the closing tag. The two conversions load a whole document first
// and open the output only once it has parsed, so bad input leaves no output behind.
bool write_all(int fd, const char *text) {
  size_t len = strlen(text);
  while (len) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    len -= size_t(n);
  }
  return true;
}

// The output of a conversion: the -M temporary or the -o file.
int open_target(const args_t *args, const char *stem, char *name, size_t size) {
  // The chosen name goes back through name in both cases, because callers use it in messages and
  // in the printed result. With neither a temporary nor an output file, name is "" and errno is
  // set to EINVAL by hand, so callers that print errno have a fitting text.
  if (args->a_tempfile) return mode_temp_file(stem, name, size);
  snprintf(name, size, "%s", args->a_output ? args->a_output : "");
  if (!args->a_output) {
    errno = EINVAL;
    return -1;
  }
  return mode_open_output(args->a_output);
}

// The path "/dev/stdin" doubles as a marker: callers compare against it and then read descriptor 0
// instead of opening a path.
const char *input_name(const args_t *args) {
  return args->a_file ? args->a_file : "/dev/stdin";
}

// Gives vormWriteDoc a plain function of the callback shape it takes; the stream is the FILE
// passed beside it.
int vorm_fprintf(FILE *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stream, fmt, ap);
  va_end(ap);
  return n;
}

} // namespace

extern "C" {

int run_event_definition(args_t *args) {
  set_global_params(0);
  if (!args->a_file || !*args->a_file) {
    xerr_error("missing script filename(s)");
    return 1;
  }
  char outname[1024];
  // The output is opened before privileges are lowered, so it is created with the rights the
  // process started with, while the scripts below are read with the lowered ones.
  int fd = open_target(args, "/tmp/escript-config-xml", outname, sizeof outname);
  if (fd < 0 || !write_all(fd, "<configuration>")) {
    xerr_error("Cannot open handle for output file");
    if (fd >= 0) close(fd);
    return 1;
  }
  xmlSaveCtxtPtr out = lx_output_open_fd(fd);
  if (!out) {
    xerr_error("Cannot open handle for output file");
    close(fd);
    return 1;
  }
  if (args->a_prefix) apply_prefix_rule(args->a_prefix, event_dir, sizeof event_dir);
  if (!priv_nobody()) {
    xerr_error("unable to release privileges");
    lx_output_close(out);
    close(fd);
    return 1;
  }
  lx_parser_init();
  ext_register_all();
  int rc = 0;
  std::string list = args->a_file;
  // Splits the list at blanks. For "a b" (size 3) pos goes 0, 2, 4 and the loop ends; setting it
  // to size + 1 after the last name is what stops it, as pos == size is still a valid round.
  for (size_t pos = 0; rc == 0 && pos <= list.size();) {
    size_t sp = list.find(' ', pos);
    std::string name = list.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    pos = sp == std::string::npos ? list.size() + 1 : sp + 1;
    // Double or trailing blanks give empty names, which are passed over.
    if (name.empty()) continue;
    char path[2048];
    if (!mode_join(path, sizeof path, event_dir, name.c_str())) {
      rc = 1;
      break;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (escript_optional) {
        ctrace(trace_file, TR_DEBUG, "scriptrun: optional script is missing: %s", path);
        continue;
      }
      xerr_error("invalid filename: %s", path);
      rc = 1;
      break;
    }
    if (is_script_python(path)) continue;
    int sfd = open_script(path);
    if (sfd < 0) {
      xerr_error("could not open event script: %s: %s", path, plat_strerror(errno));
      rc = 1;
      break;
    }
    // Vorm syntax is accepted only while the script is read; it is switched off again before the
    // next step, whether or not the read worked.
    vormEnable(1);
    xmlDocPtr doc = lx_document_read_fd(sfd, path);
    vormEnable(0);
    close(sfd);
    if (!doc) continue;
    xmlNodePtr root = lx_document_root(doc);
    INSIST_MSG(root != NULL, "root != NULL");
    xmlNodeSetPtr set =
        lx_xpath_select(doc, root, "xsl:variable[@name='event-definition']/event-options");
    int cursor = 0;
    // Only the first match is taken, so a second event-options element in the same script is not
    // copied.
    xmlNodePtr first = lx_nodeset_next(set, &cursor);
    if (first && !strcmp(lx_node_name(first), "event-options")) {
      lx_output_node(out, first);
      lx_trace_node(first, "results of event definition");
    }
    if (set) xmlXPathFreeNodeSet(set);
    lx_document_free(doc);
  }
  priv_restore();
  // The context is closed before the end tag is written, so that what it still holds lands inside
  // the configuration element. It leaves fd open, which is why fd is closed separately below.
  lx_output_close(out);
  if (rc == 0) {
    write_all(fd, "</configuration>");
    if (args->a_tempfile) mode_print_output_filename(outname);
  }
  close(fd);
  lx_parser_done();
  return rc;
}

int run_vormify(args_t *args) {
  lx_parser_init();
  ext_register_all();
  // The input here is XML, so the Vorm reader is kept off while it is parsed.
  vormEnable(0);
  const char *in = input_name(args);
  // Read as data: no entities, no DTD, no network.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOCDATA;
  xmlDocPtr doc = !strcmp(in, "/dev/stdin") ? xmlReadFd(STDIN_FILENO, in, nullptr, opts)
                                            : xmlReadFile(in, nullptr, opts);
  if (!doc) {
    xerr_error("cannot parse file: %s\n", in);
    lx_parser_done();
    return -1;
  }
  char outname[1024];
  int fd = open_target(args, "/tmp/VORM-Conversion-Temp", outname, sizeof outname);
  // Once fdopen succeeds, fp owns fd and fclose closes both; only when it fails must fd be closed
  // by hand.
  FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!fp) {
    xerr_error("cannot open file: %s: %s", outname, plat_strerror(errno));
    if (fd >= 0) close(fd);
    lx_document_free(doc);
    lx_parser_done();
    return -1;
  }
  vormWriteDoc(vorm_fprintf, fp, doc, 0, 0);
  // Buffered text may reach the disk only at fclose, so a full disk can first show here. The
  // result is checked before the file name is printed.
  bool ok = fclose(fp) == 0;
  if (!ok) xerr_error("cannot open file: %s: %s", outname, plat_strerror(errno));
  if (ok && args->a_tempfile) mode_print_output_filename(outname);
  lx_document_free(doc);
  lx_parser_done();
  return ok ? 0 : -1;
}

int run_unvormify(args_t *args) {
  lx_parser_init();
  ext_register_all();
  const char *in = input_name(args);
  // Standard input is duplicated so that the later fclose closes the copy and leaves descriptor 0
  // open. A failed dup makes fdopen fail too and ends in the same error.
  FILE *fp = !strcmp(in, "/dev/stdin") ? fdopen(dup(STDIN_FILENO), "r") : fopen(in, "re");
  if (!fp) {
    xerr_error("cannot open file: %s: %s", in, plat_strerror(errno));
    lx_parser_done();
    return -1;
  }
  xmlDocPtr doc = vormLoadFile(in, fp, 0, 0);
  if (!doc) {
    xerr_error("cannot parse file: %s", in);
    fclose(fp);
    lx_parser_done();
    return -1;
  }
  char outname[1024];
  int fd = open_target(args, "/tmp/VORM-Conversion-Temp", outname, sizeof outname);
  xmlSaveCtxtPtr out = fd >= 0 ? lx_output_open_fd(fd) : nullptr;
  if (!out) {
    xerr_error("cannot output file: %s", outname);
    if (fd >= 0) close(fd);
    lx_document_free(doc);
    fclose(fp);
    lx_parser_done();
    return -1;
  }
  lx_output_document(out, doc);
  // Close the context, then the descriptor, then print the name: a reader that acts on the name
  // finds the whole document.
  lx_output_close(out);
  close(fd);
  fclose(fp);
  if (args->a_tempfile) mode_print_output_filename(outname);
  lx_document_free(doc);
  lx_parser_done();
  return 0;
}

} // extern "C"
