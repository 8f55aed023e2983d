/* printf-style output for writers built on fwbuf. */
#ifndef QUARN_FWBUF_FORMAT_H
#define QUARN_FWBUF_FORMAT_H

#include <functional>

#include "quarn/fwbuf.h"

namespace quarn {

/* Formats fmt with room for the line end that eol_flags ask for, adjusts the
 * end (fwbuf_add_crlf) and hands the text to write, whose result it returns;
 * -1 with errno set when formatting fails. */
ssize_t fwbuf_vformat(uint32_t eol_flags, const char *fmt, va_list ap,
                      const std::function<ssize_t(const char *buf, size_t len)> &write)
    __attribute__((format(printf, 2, 0)));

} // namespace quarn

#endif
