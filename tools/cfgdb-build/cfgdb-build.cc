// cfgdb-build IN.xml OUT.db: a configuration, written as the scripts should
// see it, becomes a configuration database.
#include <cstdio>
#include <string>

#include "quarn/cfgdb_build.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: cfgdb-build IN.xml OUT.db\n");
    return 2;
  }
  cfgdb::Builder b;
  std::string err;
  if (!b.from_xml_file(argv[1], &err) || !b.write(argv[2], &err)) {
    fprintf(stderr, "cfgdb-build: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
