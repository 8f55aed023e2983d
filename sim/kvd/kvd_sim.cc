// kvd-sim: stand-in of the management daemon and of the CLI's XML mode for
// scriptrun's RPC children.
//   kvd-sim -AT -E CREDS [-p PREFIX]   session: greeting, framed replies
//   kvd-sim -A -E CREDS [-p PREFIX]    one-shot: whole request, one answer
//   kvd-sim [-p PREFIX] xml-mode [need-trailer]
//   kvd-sim --spawn PROGRAM ARGS...    runs PROGRAM as its child
//   KVD_SIM_DEAF=1                     the one-shot child reads nothing (for
//                                      a minute)
// A child that scriptrun starts gets no KVD_SIM_* variable in the production
// build: there the settings come from PREFIX/kvd-sim.env (NAME=VALUE lines of
// KVD_SIM_* names; a variable that is set wins).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peer.h"

namespace {

const char kGreeting[] = "<?xml version=\"1.0\"?>\n<quarnscript version=\"1.0\" host=\"sim\">\n"
                         "<!-- session start -->\n";

int spawn(char **argv) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    perror(argv[0]);
    _exit(127);
  }
  if (pid < 0) return 1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The session roles: the client's two header lines, the greeting, replies.
int session() {
  std::string line;
  int lines = 0;
  char c;
  while (lines < 2 && read(0, &c, 1) == 1)
    if (c == '\n') lines++;
  if (lines < 2) return 1;
  peer::put(kGreeting);
  peer::serve_framed();
  return 0;
}

int one_shot() {
  if (const char *deaf = getenv("KVD_SIM_DEAF"); deaf && !strcmp(deaf, "1")) {
    sleep(60);
    return 1;
  }
  std::string req = peer::read_all();
  peer::log_request(req);
  peer::put("<?xml version=\"1.0\"?>\n<quarnscript version=\"1.0\">\n");
  if (!peer::put_bulk()) peer::put(peer::reply_for(peer::rpc_name(req)));
  peer::put("\n</quarnscript>\n");
  return 0;
}

void load_settings(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-p") != 0) continue;
    std::string file = std::string(argv[i + 1]) + "/kvd-sim.env";
    FILE *f = fopen(file.c_str(), "r");
    if (!f) return;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
      line[strcspn(line, "\n")] = '\0';
      char *eq = strchr(line, '=');
      if (eq && !strncmp(line, "KVD_SIM_", 8)) {
        *eq = '\0';
        setenv(line, eq + 1, 0);
      }
    }
    fclose(f);
    return;
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 2 && !strcmp(argv[1], "--spawn")) return spawn(argv + 2);
  load_settings(argc, argv);
  peer::log_argv(argc, argv);
  bool trailer = false, xml_mode = false, at = false, a = false;
  for (int i = 1; i < argc; i++) {
    std::string s = argv[i];
    if (s == "-AT")
      at = true;
    else if (s == "-A")
      a = true;
    else if (s == "-E" || s == "-p")
      i++;
    else if (s == "xml-mode")
      xml_mode = true;
    else if (s == "need-trailer")
      trailer = true;
  }
  if (at || (xml_mode && trailer)) return session();
  if (a || xml_mode) return one_shot();
  fprintf(stderr, "kvd-sim: no role\n");
  return 2;
}
