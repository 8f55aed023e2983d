// Static registration of the stages, in the fixed order of the program.
#include "cgi.h"
#include "cvauth.h"
#include "hardening.h"
#include "ssl.h"

namespace {

using Init = MaModule *(*)(MaHttp *http, cchar *path);

MaModule *dvpnInit(MaHttp *http, cchar *) {
  return dvpnFilterInit(http);
}
MaModule *webauthInit(MaHttp *http, cchar *) {
  return webauthFilterInit(http);
}
MaModule *captiveAuthInit(MaHttp *http, cchar *) {
  return captiveAuthFilterInit(http);
}

// Slots in registration order. A stage whose initialiser is not linked in
// (or fails) keeps a NULL slot and is simply missing.
struct Slot {
  const char *name;
  Init init;
};
const Slot kSlots[] = {
    {"authFilter", maAuthFilterInit},       {"cgiHandler", maCgiHandlerInit},
    {"chunkFilter", maChunkFilterInit},     {"dirHandler", maDirHandlerInit},
    {"fileHandler", maFileHandlerInit},     {"sslModule", maSslModuleInit},
    {"rangeFilter", maRangeFilterInit},     {"uploadFilter", uploadFilterInit},
    {"cvauthHandler", maCvauthHandlerInit}, {"dvpnFilter", dvpnInit},
    {"webauthFilter", webauthInit},         {"captiveAuthFilter", captiveAuthInit},
    {"PhoneHomeClient", phClientInit},
};
constexpr int kSlotCount = sizeof kSlots / sizeof kSlots[0];
static_assert(kSlotCount == 13, "thirteen static modules");

MaModule *gModules[kSlotCount];
MaHttp *gHttp;
int gCount;

} // namespace

extern "C" {

MaModule *maLoadStaticModules(MaHttp *http) {
  MaModule *last = nullptr;
  gHttp = http;
  for (int i = 0; i < kSlotCount; i++) {
    gModules[i] = kSlots[i].init ? kSlots[i].init(http, nullptr) : nullptr;
    if (gModules[i]) last = gModules[i];
  }
  gCount = kSlotCount;
  install_request_hardening(http);
  return last;
}

void maUnloadStaticModules(void) {
  for (int i = 0; i < gCount; i++) {
    if (gModules[i]) maUnloadModule(gHttp, gModules[i]);
    gModules[i] = nullptr;
  }
  gCount = 0;
}

int webmand_static_module_count(void) {
  return gCount;
}
MaModule *webmand_static_module(int index) {
  return index >= 0 && index < gCount ? gModules[index] : nullptr;
}

} // extern "C"
