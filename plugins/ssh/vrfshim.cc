// vrfshim: the SSH client's plug-in. Its hooks forward the client's calls
// to the routing-instance functions, the interface lookups and the utility
// functions of the process, and hand over two fixed texts.
#include <quarn/rtslib_if.h>
#include <quarn/sw_version.h>

#include "hook_words.h"
#include "quarn/cvplugin.h"
#include "quarn/vrfshim.h"

namespace {

const char kIrsTableName[] = "__zkkhrlf_jtopkwt4__";

using hookw::num;
using hookw::text;
using hookw::word;

#define NEED_BOTH                                                                                  \
  if (!a || !r) return CVPLUGIN_NULL_ARG

int ifl_setsendifbyifname_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(ifl_setsendifbyifname(num(a[0]), text(a[1])));
  return CVPLUGIN_OK;
}

int ifl_getlrindexbyifname_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(ifl_getlrindexbyifname(text(a[0])));
  return CVPLUGIN_OK;
}

int vrf_setsocketbyvrfname_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(vrf_setsocketbyvrfname(num(a[0]), text(a[1]), text(a[2])));
  return CVPLUGIN_OK;
}

int vrf_getindexbylrname_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(vrf_getindexbylrname(text(a[0])));
  return CVPLUGIN_OK;
}

int vrf_setsocketbylrname_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(vrf_setsocketbylrname(num(a[0]), text(a[1])));
  return CVPLUGIN_OK;
}

int vrf_getindexbyvrfname_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(vrf_getindexbyvrfname(text(a[0]), text(a[1]), num(a[2])));
  return CVPLUGIN_OK;
}

int rt_irs_table_name_hook(const uintptr_t *, uintptr_t *r) {
  if (!r) return CVPLUGIN_NULL_ARG;
  *r = reinterpret_cast<uintptr_t>(kIrsTableName);
  return CVPLUGIN_OK;
}

int sw_version_what_line_hook(const uintptr_t *, uintptr_t *r) {
  if (!r) return CVPLUGIN_NULL_ARG;
  // The process's record: the client's own wins over the plug-in's zeroed one.
  *r = reinterpret_cast<uintptr_t>(sw_version + SW_VERSION_OFF_WHAT_LINE);
  return CVPLUGIN_OK;
}

int rresvport_sock_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(rresvport_sock(a[0], a[1], a[2]));
  return CVPLUGIN_OK;
}

int getaddrinfo_rt_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(getaddrinfo_rt(text(a[0]), text(a[1]), reinterpret_cast<const struct addrinfo *>(a[2]),
                           reinterpret_cast<struct addrinfo **>(a[3]), a[4]));
  return CVPLUGIN_OK;
}

int fips_level_hook(const uintptr_t *, uintptr_t *r) {
  if (!r) return CVPLUGIN_NULL_ARG;
  *r = word(fips_level());
  return CVPLUGIN_OK;
}

int getnameinfo_rt_hook(const uintptr_t *a, uintptr_t *r) {
  NEED_BOTH;
  *r = word(getnameinfo_rt(reinterpret_cast<const struct sockaddr *>(a[0]),
                           static_cast<socklen_t>(a[1]), reinterpret_cast<char *>(a[2]),
                           static_cast<socklen_t>(a[3]), reinterpret_cast<char *>(a[4]),
                           static_cast<socklen_t>(a[5]), num(a[6]), a[7]));
  return CVPLUGIN_OK;
}

} // namespace

extern "C" {

// A client without this registration still loads the plug-in; one that has
// it overrides this empty one.
__attribute__((weak)) int libquarn_plugin_getnameinfo_rt_p_register(cvplugin_hook_t) {
  return 0;
}

int cvplugins_register(void) {
#define CVPLUGIN_REGISTER(reg, hook) libquarn_plugin_##reg##_register(hook##_hook);
  VRFSHIM_REGISTRATIONS(CVPLUGIN_REGISTER)
  VRFSHIM_REGISTRATION_GNI(CVPLUGIN_REGISTER)
#undef CVPLUGIN_REGISTER
  return 0;
}

} // extern "C"
