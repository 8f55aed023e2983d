// Pre-check of webmand.conf before the kit reads it.
#include "hardening.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char kConfigName[] = "webmand.conf";
constexpr const char kRequired[] =
    "Listen Chroot ServerRoot DocumentRoot UploadDir AddHandler LoadModule ErrorLog "
    "LimitUploadSize";
constexpr int kRequiredCount = 9;
constexpr long kMaxSize = 10240;
constexpr int kMaxLines = 150;
constexpr int kMaxLine = 1024;

// The check's failure for f (closed here), or nullptr.
const char *fail(const char *msg, int value, int *status, FILE *f) {
  if (f) fclose(f);
  *status = value;
  return msg;
}

} // namespace

extern "C" {

cchar *configCheckFailure(cchar *path, int *status) {
  cchar *slash = strrchr(path, '/');
  cchar *base = slash ? slash + 1 : path;
  if (strcmp(base, kConfigName) != 0) return fail("Invalid configuration file", 0, status, nullptr);
  FILE *f = fopen(path, "re");
  if (!f) return fail("Cannnot open config file", 1, status, nullptr);
  struct stat st;
  if (fstat(fileno(f), &st) < 0 || st.st_size > kMaxSize)
    return fail("Config file too large", 1, status, f);

  static_assert(sizeof kRequired <= 100, "the list fits its buffer");
  char required[100];
  strcpy(required, kRequired);
  char line[kMaxLine + 1];
  int len = 0, lineEnds = 0, keys = 0;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (len > kMaxLine) break; // the line is too long
    if (c != '\n') {
      if (len < kMaxLine) line[len] = static_cast<char>(c);
      len++;
      continue;
    }
    if (lineEnds > kMaxLines) break;
    lineEnds++;
    line[len] = '\0';
    char *space = strchr(line, ' ');
    if (space) *space = '\0';
    if (line[0]) {
      // A key counts when it occurs anywhere in what is left of the list;
      // that occurrence is taken out.
      if (char *at = strstr(required, line)) {
        size_t n = strlen(line);
        memmove(at, at + n, strlen(at + n) + 1);
        keys++;
      }
    }
    len = 0;
  }
  if (keys < kRequiredCount || lineEnds > kMaxLines || len > kMaxLine)
    return fail("Invalid Config File", 1, status, f);
  fclose(f);
  return nullptr;
}

void validateConfig(cchar *path) {
  int status = 0;
  if (cchar *msg = configCheckFailure(path, &status)) {
    printf("%s\n", msg);
    fflush(stdout);
    exit(status);
  }
}

} // extern "C"
