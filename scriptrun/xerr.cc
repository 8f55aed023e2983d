// Errors, warnings and progress: an element on standard output and a trace line.
#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "python.h"
#include "quarn/str.h"
#include "scriptrun.h"

extern "C" {

// Rows are picked with the UI_ constants, so a row added or moved here must keep the same position
// as its constant. The null entry closes the table.
const xml_tag_t odl_ui_tags[] = {
    {"ruz:error", XML_TAG_CONTAINER},     {"ruz:warning", XML_TAG_CONTAINER},
    {"source-daemon", XML_TAG_LEAF_TEXT}, {"message", XML_TAG_LEAF_TEXT},
    {"filename", XML_TAG_LEAF_TEXT},      {"statement", XML_TAG_LEAF_TEXT},
    {"line-number", XML_TAG_LEAF_INT},    {"column", XML_TAG_LEAF_INT},
    {"output", XML_TAG_LEAF_TEXT},        {nullptr, 0}};

const char *ns_ruz(void) {
  return QUARN_XML_NS_HOST "/ruz/1.1/ruz";
}
const char *ns_quarn_config(void) {
  return QUARN_XML_NS_HOST "/quarn/*/quarn";
}
const char *ns_commit_scripts(void) {
  return QUARN_XML_NS_HOST "/quarn/commit-scripts/1.0";
}

// Gates only the element on standard output. The trace line of a progress message is written
// whatever its value.
static int emit_progress;

// The line takes one of three routes: a script's child sends it to the runner, root writes it
// directly, and another user writes it directly only if it is sure to fit. Otherwise root is taken
// for the length of one write. Each route reads ap once, so a caller that needs the arguments
// again must pass a copy.
void ctracev(trace_file_t *h, unsigned value, const char *fmt, va_list ap) {
  if (h && h == trace_file && python_child_side() >= 0) {
    // A script's child holds no trace file: its lines go to the runner.
    if (!trace_flag_is_set(h, value)) return;
    char line[PY_SIDE_LINE_MAX];
    int len = vsnprintf(line, sizeof line, fmt, ap);
    // vsnprintf returns the length the whole line would have had, so a longer line is clamped to
    // the bytes that are really in the buffer. An empty line or a formatting failure sends
    // nothing.
    if (len > 0)
      python_child_send(PY_SIDE_TRACE, value, line, std::min(size_t(len), sizeof line - 1));
    return;
  }
  uid_t euid = geteuid();
  if (euid == 0) {
    tracev(h, value, fmt, ap);
    return;
  }
  // Root is needed only to rotate or reopen the file: a line that fits the
  // open file is written as the current user.
  if (h && h->tf_stream && h->tf_max_size) {
    va_list cp;
    // Measuring uses up an argument list, so it runs on a copy and leaves ap intact for tracev.
    va_copy(cp, ap);
    int len = vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    // The sum is made in 64 bits and keeps 256 bytes spare. With a limit of 1048576 and 1048000
    // bytes in the file, a text of 300 gives 1048556 and is written as the current user, while one
    // of 400 gives 1048656 and takes the path through root.
    if (len >= 0 && uint64_t(h->tf_size) + uint64_t(len) + 256 <= h->tf_max_size) {
      tracev(h, value, fmt, ap);
      return;
    }
  }
  gid_t egid = getegid();
  // The user changes before the group, because switching to group 0 needs the rights of root. If
  // root cannot be had, the line is still tried with the present rights.
  if (seteuid(0) != 0) {
    tracev(h, value, fmt, ap);
    return;
  }
  if (setegid(0) != 0) {
    // still root as user: the write goes through
  }
  tracev(h, value, fmt, ap);
  // Staying root here would run the rest of the script unconfined.
  if (setegid(egid) != 0 || seteuid(euid) != 0) _exit(1);
}

void ctrace(trace_file_t *h, unsigned value, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ctracev(h, value, fmt, ap);
  va_end(ap);
}

// The namespace is declared twice, as the default and under the prefix ruz, so that unprefixed
// children such as message belong to it as well. The caller closes the element with the same row.
static void open_report(int row) {
  xml_send_open(nullptr, &odl_ui_tags[row], XML_SEND_OPEN, "%s %s", xml_attr_xmlns(ns_ruz()),
                xml_attr_named_xmlns(ns_ruz(), "ruz"));
}

// The arguments are needed twice, for the trace line and for the message element, so the trace
// gets a copy and the element consumes the original.
static void xerr_verror(int row, const char *fmt, va_list ap) {
  va_list cp;
  va_copy(cp, ap);
  ctracev(trace_file, TR_EVENTS, fmt, cp);
  va_end(cp);
  open_report(row);
  xml_send_all(nullptr, &odl_ui_tags[UI_SOURCE_DAEMON], 1, nullptr,
               source_daemon_name ? source_daemon_name : "");
  xml_send_open(nullptr, &odl_ui_tags[UI_MESSAGE], XML_SEND_OPEN, nullptr);
  xml_cvzo_datav(nullptr, 5, fmt, ap);
  xml_send_close(nullptr, &odl_ui_tags[UI_MESSAGE], XML_SEND_OPEN);
  xml_send_close(nullptr, &odl_ui_tags[row], XML_SEND_OPEN);
}

void xerr_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  xerr_verror(UI_RUZ_ERROR, fmt, ap);
  va_end(ap);
}

void xerr_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  xerr_verror(UI_RUZ_WARNING, fmt, ap);
  va_end(ap);
}

// Each known location part goes out as a leaf and is also added to a prefix for the trace line. A
// null file or input and a line or column of zero or less are left out of both.
static void xerr_full(int row, const char *domain, const char *file, int line, int column,
                      const char *input, const char *message) {
  open_report(row);
  xml_send_all(nullptr, &odl_ui_tags[UI_SOURCE_DAEMON], 1, "%s (%s)",
               source_daemon_name ? source_daemon_name : "", domain ? domain : "unknown");
  char prefix[1024];
  // Marks where the next part goes. Each part ends in a space so that the message can follow
  // directly. The subtraction below relies on snprintf_safe never returning more than the room it
  // was given, or the size would wrap.
  size_t len = 0;
  prefix[0] = '\0';
  if (file) {
    len += snprintf_safe(prefix + len, sizeof prefix - len, "[filename: %s] ", file);
    xml_send_all(nullptr, &odl_ui_tags[UI_FILENAME], 1, nullptr, file);
  }
  if (line > 0) {
    len += snprintf_safe(prefix + len, sizeof prefix - len, "[line: %d] ", line);
    xml_send_all(nullptr, &odl_ui_tags[UI_LINE_NUMBER], 1, "%d", line);
  }
  if (column > 0) {
    len += snprintf_safe(prefix + len, sizeof prefix - len, "[column: %d] ", column);
    xml_send_all(nullptr, &odl_ui_tags[UI_COLUMN], 1, "%d", column);
  }
  if (input) {
    len += snprintf_safe(prefix + len, sizeof prefix - len, "[input: %s] ", input);
    xml_send_all(nullptr, &odl_ui_tags[UI_STATEMENT], 1, nullptr, input);
  }
  ctrace(trace_file, TR_EVENTS, "%s%s%s", row == UI_RUZ_ERROR ? "error: " : "warning: ", prefix,
         message ? message : "");
  xml_send_all(nullptr, &odl_ui_tags[UI_MESSAGE], 1, nullptr, message ? message : "");
  xml_send_close(nullptr, &odl_ui_tags[row], XML_SEND_OPEN);
}

void xerr_full_error(const char *domain, const char *file, int line, int column, const char *input,
                     const char *message) {
  xerr_full(UI_RUZ_ERROR, domain, file, line, column, input, message);
}

void xerr_full_warning(const char *domain, const char *file, int line, int column,
                       const char *input, const char *message) {
  xerr_full(UI_RUZ_WARNING, domain, file, line, column, input, message);
}

// The text is formatted once and cut at 1023 bytes, then used for both outputs. It is passed on
// through "%s" so that percent signs in it are not read as directives.
void xerr_progress(int flags, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (emit_progress) xml_emit_progress_indicator(nullptr, buf);
  ctrace(trace_file, TR_EVENTS, "%s", buf);
}

// Returns the value just set, not the previous one.
int xerr_emit_progress(int on) {
  emit_progress = on;
  return on;
}

// The result is a string constant, never null, so callers print it directly and do not free it.
const char *xerr_domain_name(int domain) {
  switch (domain) {
  case XML_FROM_PARSER:
  case XML_FROM_XPOINTER:
    return "parser";
  case XML_FROM_NAMESPACE:
    return "namespace";
  case XML_FROM_DTD:
  case XML_FROM_VALID:
    return "validity";
  case XML_FROM_HTML:
    return "HTML parser";
  case XML_FROM_MEMORY:
    return "memory";
  case XML_FROM_OUTPUT:
    return "output";
  case XML_FROM_IO:
    return "I/O";
  case XML_FROM_XINCLUDE:
    return "XInclude";
  case XML_FROM_XPATH:
    return "XPath";
  case XML_FROM_REGEXP:
    return "regexp";
  case XML_FROM_SCHEMASP:
    return "Schemas parser";
  case XML_FROM_SCHEMASV:
    return "Schemas validity";
  case XML_FROM_RELAXNGP:
    return "Relax-NG parser";
  case XML_FROM_RELAXNGV:
    return "Relax-NG validity";
  case XML_FROM_CATALOG:
    return "Catalog";
  case XML_FROM_C14N:
    return "C14N";
  case XML_FROM_XSLT:
    return "XSLT";
  default:
    return "unknown";
  }
}

// Holds the unfinished message between calls of the generic hook. There is one buffer whatever ctx
// is passed, so pieces from different contexts would join.
static char generic_buf[8192];
static size_t generic_pos;

// libxml2 may deliver one message in several calls. Pieces are collected until one ends in a
// newline, and the whole then becomes a single error.
void xerr_xml_generic_hook(void *ctx, const char *fmt, ...) {
  if (run_stop_signal) return; // what a stopped transform says on its way out
  char frag[sizeof generic_buf];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(frag, sizeof frag, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  // The length is taken from the stored text, since n counts bytes that a cut may have dropped.
  size_t len = strlen(frag);
  bool ends = frag[len - 1] == '\n';
  // What does not fit is cut; the message still ends with its newline.
  size_t room = sizeof generic_buf - 2 - generic_pos; // the last byte stays unused
  // With 8000 bytes held, 190 more are taken. The position never passes 8190, so the room cannot
  // go below zero.
  size_t take = len < room ? len : room;
  memcpy(generic_buf + generic_pos, frag, take);
  generic_pos += take;
  generic_buf[generic_pos] = '\0';
  if (!ends) return;
  // The newline itself may have been cut, so it is removed only if it is there.
  if (generic_pos > 0 && generic_buf[generic_pos - 1] == '\n') generic_buf[--generic_pos] = '\0';
  xerr_error("%s", generic_buf);
  generic_pos = 0;
  generic_buf[0] = '\0';
}

// Nothing is joined here: each call makes one error, newline or not, cut at 8191 bytes.
void xerr_xslt_error_hook(void *ctx, const char *fmt, ...) {
  if (run_stop_signal) return;
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  xerr_error("%s", buf);
}

// Errors with code 0 carry nothing to report. The level picks the element: warnings and errors get
// their own, and level none is treated as progress. The column comes from int2, where libxml2's
// parser puts it.
void xerr_xml_structured_hook(void *ctx, xmlErrorPtr err) {
  if (!err || err->code == 0 || run_stop_signal) return;
  const char *domain = xerr_domain_name(err->domain);
  const char *message = err->message ? err->message : "out of memory";
  const char *file = err->file ? err->file : err->str1;
  switch (err->level) {
  case XML_ERR_WARNING:
    xerr_full_warning(domain, file, err->line, err->int2, err->str1, message);
    break;
  case XML_ERR_ERROR:
  case XML_ERR_FATAL:
    xerr_full_error(domain, file, err->line, err->int2, err->str1, message);
    break;
  case XML_ERR_NONE: {
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%d.%d: %s: %s", file ? file : "", err->line, err->int2, domain,
             message);
    xerr_progress(0, "%s", buf);
    ctrace(trace_file, TR_EVENTS, "%s", buf);
    break;
  }
  default:
    break;
  }
}

// Once a structured handler is set, libxml2 sends its raised errors there, and the generic hook
// gets only text printed without an error record.
void xerr_xml_init(void *context) {
  xmlSetGenericErrorFunc(context, xerr_xml_generic_hook);
  xmlSetStructuredErrorFunc(context, xerr_xml_structured_hook);
  xsltSetGenericErrorFunc(context, xerr_xslt_error_hook);
}

} // extern "C"
