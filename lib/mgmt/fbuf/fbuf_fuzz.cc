// Fuzz target: the reader's line splitter and XML scanner over peer input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarn/fbuf.h"
#include "quarn/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int quiet = logging_set_mode(0); // invalid-data events are expected here
  (void)quiet;
  if (size < 1 || size > 60000) return 0; // fits a pipe without a second writer
  int p[2];
  if (pipe(p) < 0) return 0;
  if (write(p[1], data + 1, size - 1) != (ssize_t)(size - 1)) {
    close(p[0]);
    close(p[1]);
    return 0;
  }
  close(p[1]);
  fbuf_t *f = fbuf_fdopen(p[0], FBUF_CLOSE_FD | FBUF_COUNT_LINES);
  f->fb_limit = (data[0] & 0x80) ? 16384 : 0;
  if (data[0] & 1) {
    while (fbuf_gets(f)) {
    }
  } else {
    unsigned flags = (data[0] >> 1) & 7;
    for (int i = 0; i < 100000; i++) {
      int type;
      char *prefix, *attrs;
      char *t = fbuf_get_xml_namespace(f, &type, &prefix, &attrs, flags);
      if (t) (void)strlen(t);
      if (type == FBUF_XML_EOFTOK) break;
      if (i % 7 == 0) fbuf_is_aborting(f);
    }
  }
  fbuf_close(f);
  return 0;
}
