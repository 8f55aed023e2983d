/*
 * Gathers the version text from the sw_version record into one string, then sends it through stdio
 * or straight to a descriptor.
 */
#include "quarn/daemon_version.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "quarn/sw_version.h"

extern "C" void show_daemon_version(int out, int count, int detail) {
  const unsigned char *rec = sw_version;
  std::string text = std::string(sw_version_field(rec, SW_VERSION_OFF_WHAT_LINE)) + "\n";
  if (count > 1 || detail) {
    struct {
      const char *label;
      unsigned off;
    } const rows[] = {
        {"release", SW_VERSION_OFF_RELEASE},       {"build type", SW_VERSION_OFF_BUILD_TYPE},
        {"built by", SW_VERSION_OFF_BUILD_USER},   {"built on", SW_VERSION_OFF_BUILD_DATE},
        {"build host", SW_VERSION_OFF_BUILD_HOST}, {"build path", SW_VERSION_OFF_BUILD_PATH},
        {"component", SW_VERSION_OFF_COMPONENT}};
    for (auto &r : rows) {
      const char *v = sw_version_field(rec, r.off);
      // An empty field gets no row, so the list can be shorter than the table.
      if (*v) text += std::string("  ") + r.label + ": " + v + "\n";
    }
  }
  if (out == 0) {
    fputs(text.c_str(), stdout);
    // Flushed so that the text is not overtaken by later direct writes to the descriptor.
    fflush(stdout);
    return;
  }
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the rest is offered again; an error ends the
    // output silently.
    ssize_t n = write(out, p, left);
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
}
