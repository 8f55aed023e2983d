// fbuf-demo: reads standard input through the buffered reader.
//   fbuf-demo [--timeout S] lines   one line per input line
//   fbuf-demo [--timeout S] xml     one XML token per line: type, prefix, name, attributes
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarn/fbuf.h"

static int usage() {
  fprintf(stderr, "usage: fbuf-demo [--timeout seconds] lines|xml\n");
  return 2;
}

int main(int argc, char **argv) {
  int timeout = 0, i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--timeout") == 0) {
    timeout = atoi(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return usage();
  fbuf_t *f = fbuf_fdopen(0, 0);
  if (!f) return 1;
  f->fb_timeout = timeout;
  if (strcmp(argv[i], "lines") == 0) {
    while (char *line = fbuf_gets(f))
      printf("%s\n", line);
  } else if (strcmp(argv[i], "xml") == 0) {
    for (;;) {
      int type = 0;
      char *prefix = nullptr, *attrs = nullptr;
      char *text = fbuf_get_xml_namespace(f, &type, &prefix, &attrs, 0);
      fputs(fbuf_xml_type(type), stdout);
      if (prefix) printf(" %s", prefix);
      if (text && type != FBUF_XML_MARKER) printf(" %s", text);
      if (attrs) printf(" %s", attrs);
      putchar('\n');
      if (type == FBUF_XML_EOFTOK) break;
    }
  } else {
    fbuf_close(f);
    return usage();
  }
  fbuf_close(f);
  return 0;
}
