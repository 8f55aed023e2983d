// webmand: the web access daemon.
#include <quarn/kit.h>
#include <quarn/sw_version.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cvauth.h"
#include "hardening.h"

namespace {

void usage(cchar *name) {
  fprintf(stderr,
          "usage: %s [options] [address [port [documentRoot]]]\n"
          "  --config file      configuration file\n"
          "  --chroot dir       change root directory\n"
          "  --debug, -d, -D    debug mode\n"
          "  --home dir         server root\n"
          "  --log, -l where    log to file[:level] or stderr[:level]\n"
          "  --name, -n name    program name\n"
          "  --threads count    worker threads\n"
          "  --verbose, -v      more log output\n"
          "  --version, -V      show the version\n",
          name);
}

// Empty text, signs and trailing letters are refused, so "+80" and "80x" never reach atoi, which
// would read both as 80.
bool isNumber(cchar *s) {
  return s && *s && strspn(s, "0123456789") == strlen(s);
}

} // namespace

// Exit status 2 stands for bad arguments or a runtime or log that can't be set up, and 1 for a
// server that can't be created, configured, jailed or started.
int main(int argc, char **argv) {
  Mpr *mpr = mprCreate(argc, argv);
  if (!mpr) return 2;
  std::string config, chrootDir, home = ".", logTarget;
  int threads = 10, verbose = 0;
  bool threadsGiven = false;
  int i = 1;
  // Options end at the first argument without a leading dash; everything after it is positional.
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string a = argv[i];
    auto value = [&](cchar *what) -> cchar * {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s: missing %s for %s\n", mpr->name, what, a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--config") {
      config = value("file");
    } else if (a == "--chroot") {
      chrootDir = value("directory");
    } else if (a == "--debug" || a == "-d" || a == "-D" || a == "--debugger") {
      // Raises the level to at least 3 but never lowers it: "-v -d" gives 3, "-d -v" gives 4.
      verbose = verbose < 3 ? 3 : verbose;
    } else if (a == "--ejs") {
      // The argument is consumed and dropped, so that it isn't taken for the address.
      value("script");
    } else if (a == "--home") {
      home = value("directory");
    } else if (a == "--log" || a == "-l") {
      logTarget = value("log target");
    } else if (a == "--name" || a == "-n") {
      mpr->name = mprStrdup(mpr, value("name"));
    } else if (a == "--threads") {
      cchar *v = value("count");
      // Text that isn't a number becomes 0, which the range check below refuses.
      threads = isNumber(v) ? atoi(v) : 0;
      threadsGiven = true;
      if (threads <= 0 || threads > 1000) {
        fprintf(stderr, "%s: bad thread count %s\n", mpr->name, v);
        return 2;
      }
    } else if (a == "--verbose" || a == "-v") {
      verbose++;
    } else if (a == "--version" || a == "-V") {
      printf("%s\n", sw_version_field(sw_version, SW_VERSION_OFF_WHAT_LINE));
      return 0;
    } else {
      usage(mpr->name);
      return 2;
    }
  }
  cchar *ipAddr = i < argc ? argv[i++] : nullptr;
  cchar *portText = i < argc ? argv[i++] : nullptr;
  cchar *docRoot = i < argc ? argv[i++] : nullptr;
  if (i < argc || (portText && !isNumber(portText))) {
    usage(mpr->name);
    return 2;
  }
  // Without a port argument the default passes the range check, so the error message always has a
  // portText to print.
  int port = portText ? atoi(portText) : 80;
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "%s: bad port %s\n", mpr->name, portText);
    return 2;
  }
  mprSetLogLevel(mpr, verbose);
  if (!logTarget.empty() && mprSetLogTarget(mpr, logTarget.c_str()) < 0) {
    fprintf(stderr, "%s: can't open log %s\n", mpr->name, logTarget.c_str());
    return 2;
  }
  mprInstallSignalHandlers(mpr);

  MaHttp *http = maCreateHttp(mpr);
  // Has to precede maCreateServer, which runs this hook to register the stages.
  maSetStaticModulesHook(http, maLoadStaticModules);
  MaServer *server = http ? maCreateServer(http, mpr->name, home.c_str(), nullptr, 0) : nullptr;
  if (!server) {
    mprError(mpr, "Can't create the server");
    return 1;
  }
  // A document root is the third positional argument, so here all three were given, and they win
  // over --config.
  if (ipAddr && docRoot) {
    if (maConfigureServer(server, nullptr, home.c_str(), docRoot, ipAddr, port) < 0) {
      mprError(mpr, "Can't configure the server");
      return 1;
    }
  } else if (!config.empty()) {
    // Set before the file is read. A file that fails the check ends the process inside
    // validateConfig.
    maSetConfigCheckHook(http, validateConfig);
    if (maConfigureServer(server, config.c_str(), home.c_str(), nullptr, nullptr, 0) < 0) {
      mprError(mpr, "Can't configure the server using %s", config.c_str());
      return 1;
    }
    // The command line wins; the file replaces the default of 10 only with a positive count.
    if (!threadsGiven && maGetConfigThreads(server) > 0) threads = maGetConfigThreads(server);
    if (chrootDir.empty() && maGetChroot(server)) chrootDir = maGetChroot(server);
  } else {
    mprError(mpr, "Give a configuration file, or an address, port and document root");
    usage(mpr->name);
    return 2;
  }
  if (!chrootDir.empty() && chrootDir != "/") {
    // The resolved directory becomes the root and the working directory:
    // nothing is left outside it.
    char resolved[PATH_MAX];
    // The path is resolved while the old root is still visible, and chdir follows chroot because
    // chroot alone leaves the working directory where it was.
    if (!realpath(chrootDir.c_str(), resolved) || chroot(resolved) < 0 || chdir("/") < 0) {
      mprError(mpr, "Can't change root directory to %s", chrootDir.c_str());
      return 1;
    }
    webmand_set_jail(resolved);
  }
  // The workers start after the jail path is stored, since envCallback reads it without a lock.
  if (mprStart(mpr, threads) < 0 || maStartServer(server) < 0) {
    mprError(mpr, "Can't start the server");
    return 1;
  }
  mprServiceEvents(mpr, 120000);
  maStopServer(server);
  mprDestroy(mpr);
  return 0;
}
