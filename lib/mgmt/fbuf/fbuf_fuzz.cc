// Fuzz target: the reader's line splitter and XML scanner over peer input.
// Byte 0 chooses the mode (bit 0: lines, else XML tokens with the flags of
// bits 1-3), a record hook (bit 6) and the bound (bit 7: the reader's 16 KiB
// limit, else the default line bound, set to 64 KiB here); the rest is the
// input, read from a file with the reader's own buffer and growth sizes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarn/fbuf.h"
#include "quarn/logging.h"

namespace {
constexpr uint32_t kLineBound = 65536;

// Touches every byte of each recorded line, so the sanitizer sees its bounds.
void record(fbuf_t *, const char *line, size_t len) {
  unsigned sum = 0;
  for (size_t i = 0; i < len; i++)
    sum += (unsigned char)line[i];
  if (sum == 1) fbuf_line_max(); // keeps the sum
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int quiet = logging_set_mode(0); // invalid-data events are expected here
  (void)quiet;
  fbuf_set_line_max(kLineBound);
  if (size < 1 || size > kLineBound + 2) return 0; // one line past the bound at most
  int fd = memfd_create("fbuf-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != (ssize_t)(size - 1) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return 0;
  }
  fbuf_t *f = fbuf_fdopen(fd, FBUF_CLOSE_FD | FBUF_COUNT_LINES);
  f->fb_limit = (data[0] & 0x80) ? 16384 : 0;
  if (data[0] & 0x40) fbuf_record_data(f, record);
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
