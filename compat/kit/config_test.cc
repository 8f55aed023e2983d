// The configuration language: blocks, If symbols, nesting, Include, kit and
// stage-owned directives, references, paths and value splitting.
#include "test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kittest::makeTempDir;
using kittest::writeFile;

// One record per parse callback call, in call order. The strings are copies, so they can be
// checked once the parse is over.
struct Seen {
  std::string stage, key, value, location;
};
// Shared by the callbacks and the tests. SetUp empties it, but a test that parses twice sees the
// records of both parses unless it clears the list in between.
std::vector<Seen> gSeen;

// Stage parse callbacks: "first" passes on everything, "second" takes
// Mine and Both and refuses Bad, "third" records what reaches it.
int parseFirst(MaHttp *, cchar *key, char *value, MaConfigState *state) {
  gSeen.push_back({"first", key, value, state->location->prefix});
  return 0;
}
// The return value decides what happens next: 1 takes the directive and ends the offering, 0
// passes it to the following stage, and a negative code has it logged as a bad directive while the
// parse goes on.
int parseSecond(MaHttp *, cchar *key, char *value, MaConfigState *state) {
  gSeen.push_back({"second", key, value, state->location->prefix});
  if (!strcmp(key, "Mine") || !strcmp(key, "Both")) return 1;
  if (!strcmp(key, "Bad")) return MPR_ERR_BAD_SYNTAX;
  return 0;
}
int parseThird(MaHttp *, cchar *key, char *value, MaConfigState *state) {
  gSeen.push_back({"third", key, value, state->location->prefix});
  return !strcmp(key, "Late") ? 1 : 0;
}

// Kit modules load first and the three test stages follow. Their creation order is the order in
// which directives are offered, so swapping these calls breaks the expected lists of stage names.
MaModule *stages(MaHttp *http) {
  MaModule *last = maLoadKitModules(http);
  maCreateFilter(http, "first", MA_STAGE_ALL)->parse = parseFirst;
  maCreateHandler(http, "second", MA_STAGE_ALL)->parse = parseSecond;
  maCreateModule(http, "third", "3.2.3", nullptr);
  maCreateStage(http, "third", MA_STAGE_MODULE)->parse = parseThird;
  return last;
}

class kit_config : public ::testing::Test {
protected:
  // The log target is set before the HTTP service and server exist, so their messages land in the
  // file that log() reads. The temporary directory is also the server root, which is why relative
  // paths in the test files resolve below it.
  void SetUp() override {
    quarn_test_reset_all();
    gSeen.clear();
    dir = makeTempDir();
    mpr = mprCreate(0, nullptr);
    // A later test expects this level to be still 3 after an ErrorLog directive asked for 9.
    mprSetLogLevel(mpr, 3);
    logPath = dir + "/error.log";
    ASSERT_EQ(mprSetLogTarget(mpr, logPath.c_str()), 0);
    http = maCreateHttp(mpr);
    maSetStaticModulesHook(http, stages);
    server = maCreateServer(http, "test", dir.c_str(), nullptr, 0);
  }
  void TearDown() override {
    // The runtime goes first because its log file lies in the directory removed next.
    mprFree(mpr);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  // Writes text below the temporary directory and answers the code of maParseConfig. The server is
  // the same for each call in a test, so a second parse works on what the first one left. Line
  // numbers in expected messages count from 1 at the start of text.
  int parse(const std::string &text, const std::string &name = "webmand.conf") {
    writeFile(dir + "/" + name, text);
    return maParseConfig(server, (dir + "/" + name).c_str());
  }
  // Reads the whole file again on each call. Messages pile up during a test, so a check that one
  // is absent has to come before the step that causes it.
  std::string log() {
    std::ifstream f(logPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Names the stages that were offered key, one entry per call and in call order. A directive that
  // occurs twice in the file lists its stages twice.
  std::vector<std::string> reached(const std::string &key) {
    std::vector<std::string> out;
    for (auto &s : gSeen)
      if (s.key == key) out.push_back(s.stage);
    return out;
  }
  std::string dir, logPath;
  Mpr *mpr = nullptr;
  MaHttp *http = nullptr;
  MaServer *server = nullptr;
};

TEST_F(kit_config, StageDirectivesOfferedInStageTableOrder) {
  ASSERT_EQ(parse("Listen 127.0.0.1:0\n"
                  "Mine   spaced value  \n"
                  "Late x\n"
                  "Bad 1\n"
                  "Frobnicate 1\n"
                  "SSLEngine on\n"
                  "<Location /inner>\n"
                  "  Both \"quoted\"\n"
                  "</Location>\n"
                  "Listen 127.0.0.1:0\n"),
            0);
  EXPECT_EQ(reached("Mine"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(reached("Late"), (std::vector<std::string>{"first", "second", "third"}));
  // All three callbacks answer 0 for this key, so it runs through the whole table and only then
  // counts as unknown.
  EXPECT_EQ(reached("Frobnicate"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(reached("Listen").empty()) << "kit directives are the kit's";
  for (auto &s : gSeen) {
    if (s.key == "Mine") {
      // Blanks around the value are cut off while the one inside it stays.
      EXPECT_EQ(s.value, "spaced value");
    }
    if (s.key == "Both") {
      // Quotes are not removed before the callback runs; a stage has to deal with them itself.
      EXPECT_EQ(s.value, "\"quoted\"");
      EXPECT_EQ(s.location, "/inner");
    }
  }
  std::string l = log();
  EXPECT_NE(l.find("Ignoring bad directive \"Bad\" at " + dir + "/webmand.conf:4"),
            std::string::npos)
      << l;
  // The line break inside this message appears in the log as the four characters \x0a, so one
  // message stays on one line.
  EXPECT_NE(
      l.find("Ignoring unknown directive \"Frobnicate\"\\x0aAt line 5 in " + dir + "/webmand.conf"),
      std::string::npos)
      << l;
  EXPECT_NE(l.find("For SSL, you may have one SSL provider loaded."), std::string::npos);
  EXPECT_EQ(maGetListen(server, 1)->ipAddr, std::string("127.0.0.1"));
}

// A module keeping a word per location ("Greeting"), per host ("Motto")
// and a directive count per server, each reached by its index.
struct Word {
  // Holds 31 characters and the terminator; setWord cuts off longer values.
  char text[32];
};
// Set by maAddModuleConfig before the parse, since both setWord and parseGreeter read it while
// directives are handled.
int gGreeterIndex = -1;
// The host of each setWord call in file order. The test gets hold of its two virtual hosts through
// it.
std::vector<MaHost *> gGreetedHosts;

// The text "unset" tells settings that nobody wrote or copied from settings that were inherited.
// The memory belongs to owner, the host or location the settings are for.
void *newWord(MprCtx owner) {
  auto *w = static_cast<Word *>(mprAllocZeroed(owner, sizeof(Word)));
  snprintf(w->text, sizeof w->text, "unset");
  return w;
}
// The first argument is the target and the second the source. The text is an array inside the
// struct, so the assignment copies it whole and a later change to the child leaves the parent
// alone.
void copyWord(void *settings, const void *parent) {
  *static_cast<Word *>(settings) = *static_cast<const Word *>(parent);
}
// Serves both directives: settings is the Word of the location for Greeting and that of the host
// for Motto. The server's count goes up either way, and the 1 returned marks the directive as
// taken.
int setWord(MaConfigState *state, void *settings, cchar *, char *value) {
  snprintf(static_cast<Word *>(settings)->text, sizeof(Word::text), "%s", value);
  gGreetedHosts.push_back(state->host);
  (*static_cast<int *>(maGetServerConfig(state->server, gGreeterIndex)))++;
  return 1;
}
// The scope flag selects which settings setWord receives. The entry with a null name ends the
// table.
const MaDirective kGreeterDirectives[] = {
    {"Greeting", MA_CONFIG_LOCATION, setWord},
    {"Motto", MA_CONFIG_HOST, setWord},
    {nullptr, 0, nullptr},
};
// The functions come in the order server create, host create, host copy, location create, location
// copy. The server's value is a zeroed int, so the count starts at 0.
const MaModuleConfig kGreeter = {
    "greeter",
    kGreeterDirectives,
    [](MaServer *server) { return mprAllocZeroed(server, sizeof(int)); },
    [](MaHost *host) { return newWord(host); },
    copyWord,
    [](MaLocation *location) { return newWord(location); },
    copyWord,
};
// A stage callback is not given a module index, so this one adds the global index and hands the
// directive on to the table above.
int parseGreeter(MaHttp *http, cchar *key, char *value, MaConfigState *state) {
  return maParseModuleDirective(http, gGreeterIndex, key, value, state);
}

TEST_F(kit_config, ModuleSettingsPerServerHostAndLocation) {
  gGreeterIndex = maAddModuleConfig(http, &kGreeter);
  ASSERT_GE(gGreeterIndex, 0);
  // Adding the same configuration again yields the index it already has, not a new one.
  EXPECT_EQ(maAddModuleConfig(http, &kGreeter), gGreeterIndex);
  maCreateStage(http, "greeter", MA_STAGE_MODULE)->parse = parseGreeter;
  gGreetedHosts.clear();
  ASSERT_EQ(parse("Listen 127.0.0.1:0\n"
                  "Greeting top\n"
                  "Motto main\n"
                  "<Location /a>\n"
                  "  Greeting hello\n"
                  "  <Location /a/b>\n"
                  "    <Location /a/b/c>\n"
                  "      Greeting deeper\n"
                  "    </Location>\n"
                  "  </Location>\n"
                  "</Location>\n"
                  "<VirtualHost 127.0.0.1:0>\n"
                  "  <Location /v>\n"
                  "    Greeting vee\n"
                  "  </Location>\n"
                  "</VirtualHost>\n"
                  "<VirtualHost 127.0.0.1:0>\n"
                  "  Motto own\n"
                  "</VirtualHost>\n"),
            0);
  // Missing settings become "(none)", so a failed lookup shows up as a text mismatch and not as a
  // crash.
  auto word = [](void *settings) {
    return settings ? std::string(static_cast<Word *>(settings)->text) : "(none)";
  };
  MaHost *main = server->defaultHost;
  auto at = [&](MaHost *host, const char *prefix) {
    return word(maGetLocationConfig(maLookupLocation(host, prefix), gGreeterIndex));
  };
  // Inherited by a nested location, overridden by a deeper one.
  EXPECT_EQ(at(main, "/"), "top");
  EXPECT_EQ(at(main, "/a"), "hello");
  EXPECT_EQ(at(main, "/a/b"), "hello");
  EXPECT_EQ(at(main, "/a/b/c"), "deeper");
  // A virtual host starts from the main host's settings.
  ASSERT_EQ(gGreetedHosts.size(), 6u);
  MaHost *vee = gGreetedHosts[4], *own = gGreetedHosts[5];
  ASSERT_NE(vee, main);
  EXPECT_EQ(at(vee, "/"), "top");
  EXPECT_EQ(at(vee, "/v"), "vee");
  EXPECT_EQ(word(maGetHostConfig(main, gGreeterIndex)), "main");
  // This virtual host has no Motto of its own and keeps the main host's, while the other one
  // replaces it without changing the main host.
  EXPECT_EQ(word(maGetHostConfig(vee, gGreeterIndex)), "main");
  EXPECT_EQ(word(maGetHostConfig(own, gGreeterIndex)), "own");
  // The server's count covers directives from the main host and both virtual hosts.
  EXPECT_EQ(*static_cast<int *>(maGetServerConfig(server, gGreeterIndex)), 6);
  // Another module's index holds none of these.
  EXPECT_EQ(maGetLocationConfig(maLookupLocation(main, "/a"), gGreeterIndex + 1), nullptr);
}

TEST_F(kit_config, IfBlocksFollowTheSymbolsOfTheBuild) {
  // EJS_MODULE is false here, so the SSL block nested in it stays off although its own symbol is
  // true. The lower-case ssl_module is found as well, since symbols ignore case.
  ASSERT_EQ(parse("Listen 0\n"
                  "<If EJS_MODULE>\n"
                  "  Mine ejs\n"
                  "  <If SSL_MODULE>\n"
                  "    Mine ejs-ssl\n"
                  "  </If>\n"
                  "</If>\n"
                  "<If ssl_module>\n"
                  "  Mine ssl\n"
                  "</If>\n"
                  "<If NO_SUCH_THING>\n"
                  "  Mine unknown\n"
                  "</If>\n"
                  "Mine after\n"),
            0);
  std::vector<std::string> values;
  // Only the records of "second" are taken, because "first" sees the same directives and would
  // double each value.
  for (auto &s : gSeen)
    if (s.stage == "second" && s.key == "Mine") values.push_back(s.value);
  EXPECT_EQ(values, (std::vector<std::string>{"ssl", "after"}));
  std::string l = log();
  EXPECT_NE(l.find("If \"EJS_MODULE\" conditional is false at"), std::string::npos) << l;
  // An unknown symbol skips its block just as a false one does, but is logged with a message of
  // its own.
  EXPECT_NE(l.find("Unknown conditional \"NO_SUCH_THING\""), std::string::npos) << l;

  struct {
    const char *symbol;
    int value;
  } table[] = {{"BLD_COMMERCIAL", 1}, {"BLD_DEBUG", 0}, {"CGI_MODULE", 1}, {"EGI_MODULE", 0},
               {"PHP_MODULE", 1},     {"SAMPLES", 0},   {"test", 0},       {"UPLOAD_MODULE", 1},
               {"Upload_Module", 1},  {"OTHER", -1}};
  // An unknown symbol gives -1, which keeps it apart from a known one that is 0.
  for (auto &t : table)
    EXPECT_EQ(maGetConfigSymbol(t.symbol), t.value) << t.symbol;
}

TEST_F(kit_config, SixteenLevelsFitAndOneMoreFailsTheParse) {
  auto nested = [](int blocks) {
    std::string s = "Listen 0\n";
    for (int i = 0; i < blocks; i++)
      s += "<Location /l" + std::to_string(i) + ">\n";
    s += "Mine deep\n";
    for (int i = 0; i < blocks; i++)
      s += "</Location>\n";
    return s;
  };
  // Fifteen blocks and the outermost level fill the 16 levels of MA_MAX_CONFIG_DEPTH exactly.
  EXPECT_EQ(parse(nested(15)), 0);
  // One call each for "first" and "second". This is checked before the next parse, which adds to
  // the same list and log.
  EXPECT_EQ(reached("Mine").size(), 2u);
  EXPECT_EQ(log().find("Too many nested"), std::string::npos);
  EXPECT_EQ(parse(nested(16)), MPR_ERR_BAD_SYNTAX);
  EXPECT_NE(log().find("Too many nested directives in config file at " + dir + "/webmand.conf:17"),
            std::string::npos)
      << log();
}

TEST_F(kit_config, IncludeWithWildCardsReadsFilesInPlace) {
  mkdir((dir + "/conf.d").c_str(), 0755);
  // The Location block is left open on purpose. It ends with its file, so "Mine after" in the main
  // file is back at "/".
  writeFile(dir + "/conf.d/b.conf", "Mine b\n<Location /inc>\nMine in-b\n");
  // Written after b.conf but expected before it: the files matching a wild card are read in order
  // of name.
  writeFile(dir + "/conf.d/a.conf", "Mine a\nFrobnicate 1\n");
  writeFile(dir + "/conf.d/skip.txt", "Mine never\n");
  // Includes itself, so only the limit on nested includes ends it. The main file carries on
  // afterwards.
  writeFile(dir + "/loop.conf", "Include loop.conf\n");
  ASSERT_EQ(parse("Listen 0\n"
                  "Mine before\n"
                  "Include conf.d/*.conf\n"
                  "Include $SERVER_ROOT/missing.conf\n"
                  "Include loop.conf\n"
                  "Mine after\n"),
            0);
  std::vector<std::string> values;
  for (auto &s : gSeen)
    if (s.stage == "second" && s.key == "Mine") values.push_back(s.value + "@" + s.location);
  EXPECT_EQ(values, (std::vector<std::string>{"before@/", "a@/", "b@/", "in-b@/inc", "after@/"}));
  std::string l = log();
  EXPECT_NE(l.find("At line 2 in " + dir + "/conf.d/a.conf"), std::string::npos) << l;
  EXPECT_NE(l.find("Unclosed directives in " + dir + "/conf.d/b.conf"), std::string::npos);
  EXPECT_NE(l.find("Can't open include file " + dir + "/missing.conf for config directives"),
            std::string::npos);
  EXPECT_NE(l.find("Too many nested includes at " + dir + "/loop.conf:1"), std::string::npos);
}

TEST_F(kit_config, KitDirectivesConfigureHostsLocationsAndUploads) {
  mkdir((dir + "/web").c_str(), 0755);
  ASSERT_EQ(parse("ServerRoot " + dir +
                  "\n"
                  "Listen 127.0.0.1:0\n"
                  "DocumentRoot web\n"
                  "UploadDir $DOCUMENT_ROOT/../up\n"
                  "LimitUploadSize 2048\n"
                  "LimitUploadSize lots\n"
                  "AddHandler fileHandler html txt\n"
                  "AddHandler nosuchHandler\n"
                  "AddInputFilter uploadFilter\n"
                  "ErrorDocument 404 /missing.html\n"
                  "LoadModule fileHandler mod_file\n"
                  "Chroot /\n"
                  "ThreadLimit 7\n"
                  "ErrorLog other.log:9\n"
                  "LimitRequestVars 50\n"
                  "LimitRequestVarSize 4096\n"
                  "<Location /cgi>\n"
                  "  SetHandler second\n"
                  "</Location>\n"
                  "<VirtualHost 127.0.0.1:0>\n"
                  "  DocumentRoot other\n"
                  "</VirtualHost>\n"),
            0);
  MaHost *host = server->defaultHost;
  // The virtual host's "DocumentRoot other" does not touch the main host. The relative name "web"
  // was joined to the server root.
  EXPECT_EQ(std::string(host->documentRoot), dir + "/web");
  // The reference is replaced first and the path normalised after: dir/web/../up becomes dir/up.
  EXPECT_EQ(std::string(maGetUploadDir(host)), dir + "/up");
  EXPECT_EQ(maGetUploadLimit(host), 2048);
  // The table is keyed by the extension without a dot and holds the stage itself, hence the
  // comparison of pointers.
  EXPECT_EQ(maLookupStage(http, "fileHandler"), mprLookupHash(host->location->extensions, "txt"));
  ASSERT_EQ(host->location->inputFilterCount, 1);
  EXPECT_STREQ(host->location->inputFilters[0]->name, "uploadFilter");
  EXPECT_STREQ(maLookupErrorDocument(host->location, 404), "/missing.html");
  MaLocation *cgi = maLookupLocation(host, "/cgi");
  ASSERT_NE(cgi, nullptr);
  EXPECT_STREQ(cgi->handler->name, "second");
  EXPECT_EQ(cgi->inputFilterCount, 1) << "a location inherits its parent's filters";
  EXPECT_STREQ(maGetChroot(server), "/");
  EXPECT_EQ(maGetConfigThreads(server), 7);
  EXPECT_EQ(http->limitRequestVars, 50);
  EXPECT_EQ(http->limitRequestVarSize, 4096);
  struct stat st;
  // ErrorLog is accepted but opens no file, and its ":9" does not change the log level.
  EXPECT_NE(stat((dir + "/other.log").c_str(), &st), 0) << "the program's log target stays";
  EXPECT_EQ(mprGetLogLevel(mpr), 3);
  std::string l = log();
  EXPECT_NE(l.find("Ignoring bad directive \"LimitUploadSize\" at " + dir + "/webmand.conf:6"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("Ignoring bad directive \"AddHandler\" at " + dir + "/webmand.conf:8"),
            std::string::npos);
}

TEST_F(kit_config, VirtualHostStartsWithWhatTheMainHostConfiguredBefore) {
  // The position of the VirtualHost block matters: it gets copies of what stands above it, while
  // /later comes below it and exists only in the main host.
  ASSERT_EQ(parse("Listen 127.0.0.1:0\n"
                  "AddHandler fileHandler html\n"
                  "AddInputFilter uploadFilter\n"
                  "ErrorDocument 404 /missing.html\n"
                  "Alias /pics/ /srv/pics\n"
                  "<Location /run>\n"
                  "  SetHandler second\n"
                  "  ErrorDocument 500 /oops.html\n"
                  "  <Location /run/deep>\n"
                  "  </Location>\n"
                  "</Location>\n"
                  "<Location /own>\n"
                  "  SetHandler second\n"
                  "</Location>\n"
                  "<VirtualHost 127.0.0.1:9>\n"
                  "  <Location /own>\n"
                  "    SetHandler fileHandler\n"
                  "  </Location>\n"
                  "</VirtualHost>\n"
                  "<Location /later>\n"
                  "  SetHandler second\n"
                  "</Location>\n"),
            0);
  MaHost *main = server->defaultHost;
  MaHost *vhost = maLookupDefaultHost(server, "127.0.0.1", 9);
  ASSERT_NE(vhost, nullptr);
  ASSERT_NE(vhost, main);
  // (prefix, handler of the main host's location, of the virtual host's;
  // nullptr: the host has no such location)
  const struct {
    const char *prefix, *mainHandler, *vhostHandler;
  } cases[] = {
      {"/run", "second", "second"},
      {"/run/deep", "second", "second"},
      {"/own", "second", "fileHandler"},
      {"/later", "second", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.prefix);
    MaLocation *m = maLookupLocation(main, c.prefix);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->handler->name, c.mainHandler);
    MaLocation *v = maLookupLocation(vhost, c.prefix);
    // Without a location there is nothing to look into, so the loop goes on before v is used.
    if (!c.vhostHandler) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    // The virtual host has a location object of its own that points back to it. That is why its
    // /own can switch to fileHandler while the main host's stays at "second".
    EXPECT_NE(v, m);
    EXPECT_EQ(v->host, vhost);
    EXPECT_STREQ(v->handler->name, c.vhostHandler);
    ASSERT_EQ(v->inputFilterCount, 1);
    EXPECT_STREQ(v->inputFilters[0]->name, "uploadFilter");
    EXPECT_STREQ(maLookupErrorDocument(v, 404), "/missing.html");
  }
  // The longest matching prefix wins, so /run/deep/x finds /run/deep and not /run. Its document
  // for 500 was set on /run, passed to the nested location and copied along with it.
  MaLocation *deep = maLookupBestLocation(vhost, "/run/deep/x");
  EXPECT_EQ(deep, maLookupLocation(vhost, "/run/deep"));
  EXPECT_STREQ(maLookupErrorDocument(deep, 500), "/oops.html");
  EXPECT_EQ(maLookupStage(http, "fileHandler"), mprLookupHash(vhost->location->extensions, "html"));
  MaAlias *pics = maLookupAlias(vhost, "/pics/a.png");
  ASSERT_NE(pics, nullptr);
  // The result is the alias target alone; the rest of the URL, a.png, is not appended.
  EXPECT_STREQ(pics->filename, "/srv/pics");
  // A URL that no other alias covers falls back to the virtual host's document root.
  EXPECT_STREQ(maLookupAlias(vhost, "/x")->filename, vhost->documentRoot);
}

TEST_F(kit_config, FailuresOfTheWholeFile) {
  EXPECT_EQ(parse("Mine 1\n"), MPR_ERR_BAD_SYNTAX);
  EXPECT_NE(log().find("Must have a Listen directive"), std::string::npos);
  // Called directly because parse() would create the file first.
  EXPECT_EQ(maParseConfig(server, (dir + "/absent.conf").c_str()), MPR_ERR_CANT_OPEN);
  EXPECT_NE(log().find("Can't open " + dir + "/absent.conf for config directives"),
            std::string::npos);
  // The same missing file gives another code here: maConfigureServer reports that the server could
  // not be set up, not why.
  EXPECT_EQ(maConfigureServer(server, (dir + "/absent.conf").c_str(), nullptr, nullptr, nullptr, 0),
            MPR_ERR_CANT_INITIALIZE);
}

TEST_F(kit_config, LinesThatAreNotTextFailTheParse) {
  // The NUL case needs the explicit length of 29 bytes, as the string would otherwise end at the
  // NUL. The device delivers zero bytes without any newline, and 70000 characters exceed the limit
  // of 65536.
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"include of a device", "Listen 0\nInclude /dev/zero\nMine after\n"},
      {"NUL in a line", std::string("Listen 0\nMine a\0b\nMine after\n", 29)},
      {"line over 64 KiB", "Listen 0\nMine " + std::string(70000, 'x') + "\nMine after\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    gSeen.clear();
    EXPECT_EQ(parse(c.text), MPR_ERR_BAD_SYNTAX);
    EXPECT_NE(log().find("Unreadable line (too long or not text) at "), std::string::npos);
    // The directive after the unreadable line must not be reached. The test for an empty list
    // comes first, as back() needs at least one record.
    EXPECT_TRUE(reached("Mine").empty() || gSeen.back().value != "after");
  }
  gSeen.clear();
  // With "Mine " in front the line has 60005 characters, still below 65536, so it passes whole.
  EXPECT_EQ(parse("Listen 0\nMine " + std::string(60000, 'x') + "\n"), 0);
  EXPECT_EQ(reached("Mine").size(), 2u); // first and second stage
}

int gChecked;
void countCheck(cchar *) {
  gChecked++;
}

TEST_F(kit_config, CheckHookSeesTheMainFileOnly) {
  gChecked = 0;
  maSetConfigCheckHook(http, countCheck);
  writeFile(dir + "/inc.conf", "Mine inc\n");
  // Two files are read but the hook runs once, for the file given to the parse.
  EXPECT_EQ(parse("Listen 0\nInclude inc.conf\n"), 0);
  maSetConfigCheckHook(http, nullptr);
  EXPECT_EQ(gChecked, 1);
}

TEST_F(kit_config, ReferencesAndPaths) {
  // The host and both roots are set by hand, so no file is parsed and the expected paths are
  // fixed.
  MaHost *host = maCreateHost(server, nullptr, "127.0.0.1", 1);
  server->serverRoot = mprStrdup(server, "/srv/root");
  maSetDocumentRoot(host, "/var/www");
  // The refs column shows replacement alone, the path column adds joining and normalising. "$FOO"
  // loses only its '$' and becomes /srv/root/FOO, and ".." at the top stays there, so /../../etc
  // ends as /etc.
  struct {
    const char *in, *refs, *path;
  } table[] = {
      {"$DOCUMENT_ROOT/", "/var/www/", "/var/www"},
      {"$SERVER_ROOT/conf", "/srv/root/conf", "/srv/root/conf"},
      {"$PRODUCT.conf", "appweb.conf", "/srv/root/appweb.conf"},
      {"$FOO", "FOO", "/srv/root/FOO"},
      {"a$b$", "ab", "/srv/root/ab"},
      {"", "", "/srv/root"},
      {".", ".", "/srv/root"},
      {"/a//b/./c/../d/", "/a//b/./c/../d/", "/a/b/d"},
      {"/../../etc", "/../../etc", "/etc"},
      {"logs/../err.log", "logs/../err.log", "/srv/root/err.log"},
  };
  for (auto &t : table) {
    EXPECT_STREQ(maReplaceReferences(host, t.in), t.refs) << t.in;
    EXPECT_STREQ(maMakePath(host, t.in), t.path) << t.in;
  }
}

TEST(kit_config_values, GetAndSplit) {
  // The same text splits differently by mode. With quotes on, "a b" is one value and keeps its
  // quotes; with quotes off, the value ends at the first blank. Blanks before the rest are
  // skipped.
  struct {
    const char *in;
    int quotes, rc;
    const char *value, *rest;
  } table[] = {
      {"  one two three", 1, 0, "one", "two three"},
      {"\"a b\"   c", 1, 0, "\"a b\"", "c"},
      {"\"a b\" c", 0, 0, "\"a", "b\" c"},
      {"\"open", 1, MPR_ERR_BAD_SYNTAX, nullptr, nullptr},
      {"word\tnext", 1, 0, "word", "next"},
      {"last", 1, 0, "last", ""},
      {"", 1, 0, "", ""},
  };
  for (auto &t : table) {
    // The value is cut out in place, so each case works on a writable copy that must outlive value
    // and rest.
    std::string buf = t.in;
    char *value = nullptr, *rest = nullptr;
    EXPECT_EQ(maGetConfigValue(nullptr, &value, buf.data(), &rest, t.quotes), t.rc) << t.in;
    if (t.rc == 0) {
      EXPECT_STREQ(value, t.value) << t.in;
      EXPECT_STREQ(rest, t.rest) << t.in;
    }
  }
  char *v = nullptr;
  EXPECT_EQ(maGetConfigValue(nullptr, &v, nullptr, nullptr, 1), -1);

  // Both values have to be present: a single word, an empty text and an open quote all fail with
  // the same code.
  struct {
    const char *in;
    int rc;
    const char *a, *b;
  } split[] = {
      {"cgiHandler /usr/bin/php", 0, "cgiHandler", "/usr/bin/php"},
      {"\"x y\" \"z\"", 0, "\"x y\"", "\"z\""},
      {"only", MPR_ERR_BAD_SYNTAX, nullptr, nullptr},
      {"", MPR_ERR_BAD_SYNTAX, nullptr, nullptr},
      {"\"unclosed b", MPR_ERR_BAD_SYNTAX, nullptr, nullptr},
  };
  for (auto &t : split) {
    std::string buf = t.in;
    char *a = nullptr, *b = nullptr;
    EXPECT_EQ(maSplitConfigValue(nullptr, &a, &b, buf.data(), 1), t.rc) << t.in;
    if (t.rc == 0) {
      EXPECT_STREQ(a, t.a);
      EXPECT_STREQ(b, t.b);
    }
  }
}

TEST_F(kit_config, LocationAliasOncePerPrefix) {
  ASSERT_EQ(parse("Listen 0\n"), 0);
  // Stands in for the state of a running parse, placed at the outermost location of the default
  // host, which the parse above set up.
  MaConfigState state{};
  state.server = server;
  state.host = server->defaultHost;
  state.location = state.host->location;
  state.enabled = 1;
  MaLocation *loc =
      maCreateLocationAlias(http, &state, "/cgi-bin/", "cgi", "second", MA_STAGE_VIRTUAL);
  ASSERT_NE(loc, nullptr);
  EXPECT_STREQ(loc->handler->name, "second");
  EXPECT_EQ(loc->flags, MA_STAGE_VIRTUAL);
  MaAlias *alias = maLookupAlias(state.host, "/cgi-bin/x");
  ASSERT_NE(alias, nullptr);
  // The relative path "cgi" was joined to the server root.
  EXPECT_EQ(std::string(alias->filename), dir + "/cgi");
  // The prefix alone decides: another path and no handler still give NULL, and the existing
  // location is named in the log.
  EXPECT_EQ(maCreateLocationAlias(http, &state, "/cgi-bin/", "x", nullptr, 0), nullptr);
  EXPECT_NE(log().find("Location block already exists for \"/cgi-bin/\""), std::string::npos);
}

} // namespace
