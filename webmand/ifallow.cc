// Interface allow-lists, the arrival interface of a connection and the
// pre-bind hook that makes the kernel record it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <quarn/name_tree.h>
#include <quarn/rts_sys.h>
#include <quarn/rtslib.h>
#include <quarn/rtslib_if.h>

#include "cvauth.h"

namespace {

constexpr int kLists = 4;
constexpr size_t kKeyMax = 255;
name_tree_t gLists[kLists];
bool gInited; // the trees hold memory (survives a cleared ifc_trees_setup)
MprCtx gLog;  // the runtime, for the routing-socket reports

// Names are keys of at most 255 characters.
void key(const char *name, char out[kKeyMax + 1]) {
  size_t n = strnlen(name ? name : "", kKeyMax);
  memcpy(out, name ? name : "", n);
  out[n] = '\0';
}

bool has(int list, const char *name) {
  if (!ifc_trees_setup) return false;
  char k[kKeyMax + 1];
  key(name, k);
  return name_tree_node_lookup(&gLists[list], k) != nullptr;
}

bool empty(int list) {
  return !ifc_trees_setup || name_tree_isempty(&gLists[list]);
}

void rtslibError(rtslib_cookie *, void *, uint32_t level, const char *text) {
  if (gLog) mprLog(gLog, level >= RTSLIB_ERROR ? 1 : 5, "%s", text);
}

} // namespace

extern "C" {

int ifc_trees_setup;

void add_ifc_to_list(const char *name, int list) {
  if (!ifc_trees_setup) {
    for (auto &t : gLists) {
      if (gInited) name_tree_destroy(&t);
      name_tree_init(&t);
    }
    gInited = true;
    ifc_trees_setup = 1;
  }
  if (list < 0 || list >= kLists || !name) return;
  char k[kKeyMax + 1];
  key(name, k);
  if (!name_tree_node_lookup(&gLists[list], k)) name_tree_add(&gLists[list], k, nullptr);
}

int is_interface_allowed(const char *name, int list) {
  if (!name) return 0;
  switch (list) {
  case 0:
  case 1:
    return empty(list) || has(list, name);
  case 2:
    if (strncmp(name, "me0.0", 5) == 0) return 0;
    return has(2, "all") || has(2, name);
  case 3:
    return has(3, name);
  default:
    return 0;
  }
}

int is_intf_list_empty(int list) {
  return (list == 0 || list == 1 || list == 3) && empty(list);
}

int getifnamebyidx(uint32_t index, char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  if (ifl_getnamebyifindex(index, buf, size) != 0) return 0;
  if (!strchr(buf, '.')) {
    size_t n = strlen(buf);
    snprintf(buf + n, size - n, ".0");
  }
  return 1;
}

int get_ifname(char *buf, size_t size, int fd) {
  uint32_t index = 0, len = sizeof index;
  if (rts_sys_tcp_getsockopt(fd, RTS_TCP_RCV_IFL, &index, &len) < 0 || len != sizeof index)
    return 0;
  return getifnamebyidx(index, buf, size);
}

int set_rec_ifname(int fd) {
  uint32_t on = 1;
  if (rts_sys_tcp_setsockopt(fd, RTS_TCP_REC_IFL, &on, sizeof on) == 0) return 1;
  // Only a socket that is going away stops the daemon; a kernel that refuses
  // the option for another reason does not.
  return errno == EPIPE || errno == ECONNRESET ? 0 : 1;
}

int prebindCallback(MprSocket *sp) {
  if (!set_rec_ifname(sp->fd)) {
    mprError(sp, "prebind: Could not set interface name. Exiting.");
    exit(1);
  }
  return 0;
}

} // extern "C"

void webmand_rtslib_reports(MprCtx log) {
  gLog = log;
  rtslib_set_default_err_cb(rtslibError, nullptr);
}
