// Per-module configuration: the modules' tables of directives and settings
// callbacks, and the settings the kit keeps for each server, host and
// location by module index.
#include "kit_internal.h"

#include <cstring>
#include <strings.h>

namespace kit {

namespace {

// A module's index is its position in this list, and the same index selects its slot at server,
// host and location level.
const std::vector<const MaModuleConfig *> &configsOf(MaHttp *http) {
  return hpriv(http)->moduleConfigs;
}

// The settings of one level for module i, made when first wanted.
void *serverSlot(MaServer *server, int i) {
  // The slots are grown to the size of the module list on demand, so a module registered after the
  // server was made still gets one. Where there is no createServer, or it returns null, the slot
  // stays null and the next call tries again.
  auto &slots = spriv(server)->moduleConfig;
  const auto &configs = configsOf(server->http);
  if (i < 0 || i >= static_cast<int>(configs.size())) return nullptr;
  if (static_cast<int>(slots.size()) <= i) slots.resize(configs.size(), nullptr);
  if (!slots[i] && configs[i]->createServer) slots[i] = configs[i]->createServer(server);
  return slots[i];
}

// Works as serverSlot does, with the module list reached through the host's server.
void *hostSlot(MaHost *host, int i) {
  auto &slots = hostPriv(host)->moduleConfig;
  const auto &configs = configsOf(host->server->http);
  if (i < 0 || i >= static_cast<int>(configs.size())) return nullptr;
  if (static_cast<int>(slots.size()) <= i) slots.resize(configs.size(), nullptr);
  if (!slots[i] && configs[i]->createHost) slots[i] = configs[i]->createHost(host);
  return slots[i];
}

// Here the slots are a plain array allocated under the location, with its length in
// moduleConfigCount, so growing and clearing are done by hand.
void *locationSlot(MaLocation *lp, int i) {
  const auto &configs = configsOf(lp->host->server->http);
  if (i < 0 || i >= static_cast<int>(configs.size())) return nullptr;
  if (lp->moduleConfigCount <= i) {
    int n = static_cast<int>(configs.size());
    void **grown = static_cast<void **>(
        mprRealloc(lp, lp->moduleConfig, sizeof(void *) * static_cast<size_t>(n)));
    // The location's array pointer and count are updated only after this check, so a failed
    // allocation leaves both fields as they were.
    if (!grown) return nullptr;
    for (int k = lp->moduleConfigCount; k < n; k++)
      grown[k] = nullptr;
    lp->moduleConfig = grown;
    lp->moduleConfigCount = n;
  }
  const MaModuleConfig *c = configs[i];
  // The parent's slot is fetched through this same function, so missing ancestors are filled
  // first. With A holding B holding C, asking for C makes B, which merges from A, and then C
  // merges from B. Merging happens only as a slot is filled; later changes to the parent are not
  // carried down here.
  if (!lp->moduleConfig[i] && c->createLocation) {
    void *settings = c->createLocation(lp);
    // A nested location starts from what its parent holds.
    if (settings && lp->parent && c->mergeLocation)
      if (void *from = locationSlot(lp->parent, i)) c->mergeLocation(settings, from);
    lp->moduleConfig[i] = settings;
  }
  return lp->moduleConfig[i];
}

} // namespace

void createLocationConfigs(MaLocation *location) {
  // The size is read again on each round, so a module registered by a create callback is covered
  // as well.
  for (size_t i = 0; i < configsOf(location->host->server->http).size(); i++)
    locationSlot(location, static_cast<int>(i));
}

void createHostConfigs(MaHost *host) {
  for (size_t i = 0; i < configsOf(host->server->http).size(); i++)
    hostSlot(host, static_cast<int>(i));
}

// Copies from parent into host by each module's mergeHost. Unlike the merge for locations, this
// runs on every call, whether or not the slots already existed.
void mergeHostConfigs(MaHost *host, MaHost *parent) {
  const auto &configs = configsOf(host->server->http);
  for (size_t i = 0; i < configs.size(); i++) {
    if (!configs[i]->mergeHost) continue;
    void *settings = hostSlot(host, static_cast<int>(i));
    void *from = hostSlot(parent, static_cast<int>(i));
    if (settings && from) configs[i]->mergeHost(settings, from);
  }
}

} // namespace kit

using namespace kit;

extern "C" {

int maAddModuleConfig(MaHttp *http, const MaModuleConfig *config) {
  if (!http || !config) return MPR_ERR_BAD_ARGS;
  auto &configs = hpriv(http)->moduleConfigs;
  // Modules are told apart by the address of their table, so registering the same one twice gives
  // the same index. The pointer is kept, not the contents: the table must outlive its use through
  // http.
  for (size_t i = 0; i < configs.size(); i++)
    if (configs[i] == config) return static_cast<int>(i);
  configs.push_back(config);
  return static_cast<int>(configs.size() - 1);
}

void *maGetServerConfig(MaServer *server, int index) {
  return server ? serverSlot(server, index) : nullptr;
}

void *maGetHostConfig(MaHost *host, int index) {
  return host ? hostSlot(host, index) : nullptr;
}

void *maGetLocationConfig(MaLocation *location, int index) {
  return location ? locationSlot(location, index) : nullptr;
}

// Looks the key up in one module's directives, ignoring case, and passes on what the first match's
// parse returns. Zero also stands for bad arguments and for a key that the module does not have.
int maParseModuleDirective(MaHttp *http, int index, cchar *key, char *value, MaConfigState *state) {
  if (!http || !key || !state || index < 0 || index >= static_cast<int>(configsOf(http).size()))
    return 0;
  const MaModuleConfig *c = configsOf(http)[static_cast<size_t>(index)];
  for (const MaDirective *d = c->directives; d && d->name; d++) {
    if (strcasecmp(d->name, key) != 0) continue;
    // The directive's level decides whose settings are passed; a level other than server or host
    // means location. The settings may be null, for instance when the module has no create
    // callback for that level, and parse is still called.
    void *settings = nullptr;
    if (d->level == MA_CONFIG_SERVER)
      settings = maGetServerConfig(state->server, index);
    else if (d->level == MA_CONFIG_HOST)
      settings = maGetHostConfig(state->host, index);
    else
      settings = maGetLocationConfig(state->location, index);
    return d->parse(state, settings, key, value);
  }
  return 0;
}

} // extern "C"
