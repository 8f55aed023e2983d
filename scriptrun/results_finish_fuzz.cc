// Fuzz target: a commit results file read back as the run finishes it
// (results_file_finish): parsed, truncated when it holds only its frame,
// removed when it does not parse. Input: the file's bytes.
#include <fcntl.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scriptrun.h"

namespace {

void quiet(void *, const char *, ...) {}

struct World {
  std::string path;
  World() {
    char tmpl[] = "/tmp/results-fuzz-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) abort();
    path = std::string(dir) + "/changes.xml";
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) abort();
    close(null);
    source_daemon_name = "commit-script";
    xmlSetGenericErrorFunc(nullptr, quiet);
  }
  ~World() {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World world;
  FILE *fp = fopen(world.path.c_str(), "w+");
  if (!fp) return 0;
  if (size && fwrite(data, 1, size, fp) != size) {
    fclose(fp);
    return 0;
  }
  fflush(fp);
  results_file_finish(world.path.c_str(), fp);
  return 0;
}
