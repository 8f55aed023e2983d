// Fuzz target: a configuration file through the kit's reader with all of
// webmand's stages and their directives registered and the program's
// pre-check (validateConfig) as its check hook, as the daemon reads it: a
// file the check refuses (the daemon would end) is not parsed. Inputs up
// to the check's size bound (-max_len 10240).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <quarn/kit.h>

#include "hardening.h"

namespace {

std::string gDir, gFile;

void removeFiles() {
  unlink(gFile.c_str());
  rmdir(gDir.c_str());
}

struct World {
  Mpr *mpr;
  MaHttp *http;
  std::string dir;
  std::string file;
  World() {
    char tmpl[] = "/tmp/webmand-config-fuzz-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    file = dir + "/webmand.conf";
    gDir = dir;
    gFile = file;
    atexit(removeFiles);
    mpr = mprCreate(0, nullptr);
    // A log target of the program's own: ErrorLog lines of the input are
    // then ignored, so no input names a file to write.
    mprSetLogTarget(mpr, "/dev/null");
    mprSetLogLevel(mpr, 0);
    http = maCreateHttp(mpr);
    maSetStaticModulesHook(http, maLoadStaticModules);
    maSetConfigCheckHook(http, validateConfig);
    // The first server stays the service's default; each input gets its own.
    maCreateServer(http, "default", dir.c_str(), nullptr, 0);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *w = new World();
  FILE *f = fopen(w->file.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  int status = 0;
  if (configCheckFailure(w->file.c_str(), &status)) return 0;
  MaServer *server = maCreateServer(w->http, "fuzz", w->dir.c_str(), nullptr, 0);
  if (!server) return 0;
  maParseConfig(server, w->file.c_str());
  mprFree(server);
  return 0;
}
