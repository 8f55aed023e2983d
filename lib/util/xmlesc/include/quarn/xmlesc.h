/* XML character data: escaping, unescaping and start-tag attribute
 * splitting. Bytes at or above 0x80 are single characters. */
#ifndef QUARN_XMLESC_H
#define QUARN_XMLESC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 0 of flags: control characters become the section sign (&#167;)
 * instead of a private-use character reference. */
#define XML_ESCAPE_SECTION_SIGN 0x1

/* 0 and the escaped text in out; 1 when it does not fit (out then holds the
 * pieces that fitted, terminated). */
int xml_escape(char *out, int out_size, const char *in, uint8_t quote, int flags);
/* Length of the escaped text, or 0 when nothing needs escaping. */
size_t xml_escaped_size(const char *in, uint8_t quote, int flags);
/* 0 and the plain text in out (which may be in); 1 when it does not fit. */
int xml_unescape(char *out, size_t out_size, const char *in);
/* Splits name="value" pairs in place into array (name, value, ..., NULL).
 * 0 on success, 1 on a syntax error or a full array. */
int xml_parse_attributes(char **array, size_t size, char *text);

#ifdef __cplusplus
}
#endif
#endif
