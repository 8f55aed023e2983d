/* XML output of the management protocol: results, error and progress
 * elements written on a stream (NULL: standard output), each element named
 * by a row of a tag table. */
#ifndef QUARN_XMLOUT_H
#define QUARN_XMLOUT_H
#include <stdarg.h>
#include <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Flag words of a tag row. */
#define XML_TAG_CONTAINER 0x10000 /* holds other elements */
#define XML_TAG_LEAF_INT 0x20001  /* leaf with an integer value */
#define XML_TAG_LEAF_TEXT 0x20003 /* leaf with a text value */
#define XML_TAG_EMPTY 0x40003     /* empty leaf */

typedef struct xml_tag {
  const char *xt_name;
  unsigned xt_flags;
} xml_tag_t;

/* xml_send_open flags */
#define XML_SEND_OPEN 4  /* opening tag; xml_send_close ends it */
#define XML_SEND_EMPTY 6 /* empty element */

/* attrfmt (or NULL) formats the attribute text placed after the name. */
void xml_send_open(FILE *out, const xml_tag_t *tag, int flags, const char *attrfmt, ...)
    __attribute__((format(printf, 4, 5)));
void xml_send_close(FILE *out, const xml_tag_t *tag, int flags);
/* A whole element holding escaped text: fmt formats it, or NULL and the
 * next argument is the text itself. */
void xml_send_all(FILE *out, const xml_tag_t *tag, int flags, const char *fmt, ...);
/* Escaped text inside the open element. */
void xml_send(FILE *out, int flags, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void xml_cvzo_datav(FILE *out, int flags, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* Attribute texts; each result stays valid for the next three calls. */
const char *xml_attr_xmlns(const char *uri);
const char *xml_attr_named_xmlns(const char *uri, const char *prefix);
void xml_emit_progress_indicator(FILE *out, const char *text);

/* Reporters of the management protocol (standard output). */
void js_warning(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void js_error(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
/* Debug output on standard error. */
void js_dbgout(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
/* Client identity of the protocol session. */
extern char js_client_data[128];

/* Marks around what is written on standard output at the depth open now:
 * mark(f, 1) before the first byte of each element (or text) written there,
 * mark(f, 0) after its last. NULL turns them off. */
void xml_set_item_marks(void (*mark)(FILE *f, int begin));

/* Text escaped for XML element content and attribute values. */
char *xml_escape_text(const char *text); /* caller frees */
/* Text without what XML 1.0 does not allow (the rule every text written here
 * follows): control characters dropped, bytes that are no allowed character
 * in UTF-8 written as U+FFFD. NULL when there is nothing to remove (or no
 * memory); else a new text, which the caller frees. */
char *xml_clean_text(const char *text);

#ifdef __cplusplus
}
#endif
#endif
