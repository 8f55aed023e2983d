/*
 * Checks how a program's modules join the kit: a hook set on the HTTP service registers a handler
 * and a filter with their modules, and creating two servers runs it once. The test then looks the
 * stages up, reads the module data back and unloads both modules, which must call their unload
 * callbacks and take them out of the lookups.
 */
#include <quarn/kit.h>
#include <quarn/test_reset.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int gHookCalls;
std::vector<std::string> gUnloaded;

void onUnload(MaModule *m) {
  gUnloaded.push_back(m->name);
}

MaModule *programModules(MaHttp *http) {
  gHookCalls++;
  // Loaded ahead of the program's own stages, which therefore come last in the order the test
  // expects.
  maLoadKitModules(http);
  MaModule *m = maCreateModule(http, "cvauthHandler", "3.2.3", nullptr);
  m->unload = onUnload;
  // Static, because the test reads it through the module after this function has returned.
  static int settings = 42;
  maSetModuleData(m, &settings);
  MaStage *s = maCreateHandler(http, "cvauthHandler", 0x4007f);
  EXPECT_NE(s, nullptr);
  MaModule *f = maCreateModule(http, "dvpnFilter", "3.2.3", nullptr);
  f->unload = onUnload;
  maCreateFilter(http, "dvpnFilter", 0x7f);
  return f;
}

TEST(kit_modules, StaticHookOncePerProcessAndStagesInRegistrationOrder) {
  quarn_test_reset_all();
  gHookCalls = 0;
  gUnloaded.clear();
  Mpr *mpr = mprCreate(0, nullptr);
  MaHttp *http = maCreateHttp(mpr);
  maSetStaticModulesHook(http, programModules);
  maCreateServer(http, "one", "/", nullptr, 0);
  maCreateServer(http, "two", "/", nullptr, 0);
  EXPECT_EQ(gHookCalls, 1);

  MaStage *h = maLookupStage(http, "cvauthHandler");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->flags & 0x4007f, 0x4007f);
  EXPECT_TRUE(h->flags & MA_STAGE_HANDLER);
  EXPECT_TRUE(maLookupStage(http, "dvpnFilter")->flags & MA_STAGE_FILTER);
  EXPECT_EQ(*static_cast<int *>(maLookupModuleData(http, "cvauthHandler")), 42);
  EXPECT_EQ(maLookupModuleData(http, "nothing"), nullptr);

  std::vector<std::string> names;
  // A null stage past the last one ends the loop.
  for (int i = 0; MaStage *s = maGetStage(http, i); i++)
    names.push_back(s->name);
  std::vector<std::string> want = {"netConnector",  "passHandler", "authFilter",  "chunkFilter",
                                   "dirHandler",    "fileHandler", "rangeFilter", "uploadFilter",
                                   "cvauthHandler", "dvpnFilter"};
  EXPECT_EQ(names, want);

  maUnloadModule(http, maLookupModule(http, "cvauthHandler"));
  maUnloadModule(http, maLookupModule(http, "dvpnFilter"));
  EXPECT_EQ(gUnloaded, (std::vector<std::string>{"cvauthHandler", "dvpnFilter"}));
  // The stage registered by the hook under this name is gone along with its module.
  EXPECT_EQ(maLookupStage(http, "cvauthHandler"), nullptr);
  EXPECT_EQ(maLookupModule(http, "dvpnFilter"), nullptr);
  mprFree(mpr);
}

} // namespace
