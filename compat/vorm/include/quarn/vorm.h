/* Script-language library: reads scripts written in XSLT or in the Vorm
 * syntax, writes stylesheets in Vorm syntax, runs a stylesheet for the
 * debugger entry points and adds its own extension functions.
 *
 * Vorm syntax (docs/scriptrun.md): the text starts with "vorm 1.0;" and holds
 * one construct per XML node:
 *   element   qname attr="v" ... ;            (no children)
 *   element   qname attr="v" ... { nodes }
 *   text      "text";
 *   comment   !-- "text";
 *   PI        ?target "data";
 * Strings take the escapes \\ \" \n \r \t and \xHH. Whitespace between
 * constructs carries no meaning; namespace declarations are written as the
 * attributes xmlns and xmlns:prefix. */
#ifndef QUARN_VORM_H
#define QUARN_VORM_H
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif

/* vormEnable modes: 1 while a script is read or run (both syntaxes), 0 XML
 * only, 3 after a Python commit script (both syntaxes). */
int vormEnable(int mode);
int vormEnabled(void);

xmlDocPtr vormCtxtReadFd(xmlParserCtxtPtr ctxt, int fd, const char *url, const char *encoding,
                         int options);
/* Reads a script from fp (or from filename when fp is NULL), either syntax. */
xmlDocPtr vormLoadFile(const char *filename, FILE *fp, int flags, int options);
/* Parses Vorm text; NULL and a message through libxml2's generic error
 * function on a syntax error. */
xmlDocPtr vormParseMemory(const char *text, size_t len, const char *url);

typedef int (*vorm_writer_t)(FILE *stream, const char *fmt, ...);
int vormWriteDoc(vorm_writer_t writer, FILE *stream, xmlDocPtr doc, int flags, int options);

/* The path of a script for the debugger: buf when name is readable. */
char *vormFindIncludeFile(const char *name, char *buf, size_t size);

void vormDebugInit(void);
void vormDebugSetStylesheet(xsltStylesheetPtr style);
xmlDocPtr vormDebugApplyStylesheet(const char *path, xsltStylesheetPtr style, const char *mode,
                                   xmlDocPtr doc, const char **params);

void vormTraceToFile(FILE *fp);
typedef void (*vorm_progress_cb)(int flags, const char *fmt, ...);
void vormProgressEnable(vorm_progress_cb cb, void *unused);
int vormGetExitCode(void);
void vormSetExitCode(int code);

typedef char *(*vorm_input_cb)(const char *prompt, int flags);
typedef void (*vorm_output_cb)(const char *fmt, ...);
typedef int (*vorm_write_cb)(void *ctx, const char *buf, int len);
typedef int (*vorm_error_cb)(const char *fmt, va_list ap);
void vormIoRegister(vorm_input_cb in, vorm_output_cb out, vorm_write_cb wr, vorm_error_cb err);
/* Adds output, progress, trace, input and set-exit-code to the namespace. */
int vormExtRegisterOther(const char *uri);

/* Helpers of the built-in Python module. */
struct timeval;
/* printf over texts: %s, %d %i %u %x %X %o (the text read as a number),
 * %f %e %g (as a floating number), %c and %%, with flags, width and
 * precision; a missing text counts as empty. A new string (caller frees). */
char *vormExtPrintIt(const char *fmt, int argc, const char *const *argv);
/* buf (heap or NULL) with text appended: the new buffer, or NULL (buf freed). */
char *vormExtPrintAppend(char *buf, const char *text);
/* "facility.severity" or "severity" (facility user) as a syslog priority;
 * -1 for a name that is neither. */
int vormExtDecodePriority(const char *name);
/* Removes, in place, the characters XML does not allow (control characters
 * other than tab, newline and return); returns text. */
char *vormExtRemoveNonXmlChars(char *text);
void vormExtTraceCallback(const char *text);
void vormExtProgressCallback(const char *text);
/* *out = a - b; -1 (out untouched) when b is later than a. */
int vormExtTimeDiff(struct timeval *out, const struct timeval *a, const struct timeval *b);
/* Non-zero when t is below the given number of seconds. */
int vormExtTimeCompare(const struct timeval *t, double seconds);

#ifdef __cplusplus
}
#endif
#endif
