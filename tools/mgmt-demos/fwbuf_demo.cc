// fwbuf-demo [--flags N] text...: writes each text to standard output through
// the buffered writer with the given writer flags, then closes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarn/fwbuf.h"

int main(int argc, char **argv) {
  uint32_t flags = 0;
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--flags") == 0) {
    char *end;
    flags = (uint32_t)strtoul(argv[i + 1], &end, 0);
    if (*end) {
      fprintf(stderr, "fwbuf-demo: bad flags '%s'\n", argv[i + 1]);
      return 2;
    }
    i += 2;
  }
  fwbuf_t *w = fwbuf_fdopen(1, 0);
  if (!w) return 1;
  int rc = 0;
  for (; i < argc; i++)
    if (fwbuf_write(w, argv[i], strlen(argv[i]), flags) < 0) rc = 1;
  if (fwbuf_close(w, 0) < 0) rc = 1;
  return rc;
}
