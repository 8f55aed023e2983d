// ssh-sim: stand-in of the SSH client for scriptrun's remote sessions. It
// logs like kvd-sim, takes the password and askpass descriptors, and speaks
// as the remote device: its XML mode (quarnscript), or NETCONF for
// "-s netconf" and "xml-mode netconf".
//   SSH_SIM_PLAIN_RPC=1    the hello announces the maker's NETCONF capability
//   SSH_SIM_ASKPASS=TEXT   asks for a secret with prompt TEXT over -oAskPassFd
//   SSH_SIM_HOSTILE=HOW    the XML mode as a hostile device:
//     trickle-hello  the greeting one byte a second
//     trickle-reply  each reply (and its trailer) one byte a second
//     noise          after the greeting "<!-- noise -->" every 50 ms, no reply
//     flood          after the greeting "<!-- noise -->" lines without a pause
//     huge-hello     600,000,000 bytes without a line feed as the greeting
//     header=N       a greeting of N bytes in all (its two lines with their
//                    line feeds), then replies as usual
//     deaf           after the greeting reads nothing more (for a minute)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peer.h"

#define SIM_XML_NS_HOST QUARN_XML_NS_HOST

namespace {

const char kGreeting[] = "<?xml version=\"1.0\"?>\n<quarnscript version=\"1.0\" host=\"remote\">\n";

std::string read_secret(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\0')
    s += c;
  return s;
}

std::string field(const std::string &name, const std::string &value) {
  return name + " " + std::to_string(value.size()) + " " + value + '\0';
}

void askpass(int fd, const char *prompt) {
  std::string body = field("echo", "off") + field("prompt", prompt);
  std::string msg = std::to_string(body.size()) + body;
  if (write(fd, msg.data(), msg.size()) != ssize_t(msg.size())) return;
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n')
    answer += c;
  peer::log("askpass: " + answer + "\n");
}

int netconf() {
  std::string hello;
  if (!peer::read_framed(&hello)) return 1;
  peer::log_request(hello);
  const char *plain = getenv("SSH_SIM_PLAIN_RPC");
  std::string caps = "<capability>urn:ietf:params:netconf:base:1.0</capability>";
  if (plain && !strcmp(plain, "1"))
    caps += "<capability>" SIM_XML_NS_HOST "/netconf/quarn/1.0</capability>";
  peer::put("<?xml version=\"1.0\"?>\n<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
            "<capabilities>" +
            caps + "</capabilities><session-id>7</session-id></hello>\n]]>]]>\n");
  peer::serve_framed();
  return 0;
}

void trickle(const std::string &text) {
  for (char c : text) {
    peer::put(std::string(1, c));
    sleep(1);
  }
}

int hostile(const std::string &how) {
  const std::string noise = "<!-- noise -->\n";
  if (how == "trickle-hello") {
    trickle(kGreeting);
  } else if (how == "huge-hello") {
    std::string block(65536, 'x');
    for (size_t done = 0, n; done < 600000000; done += n) {
      ssize_t w = write(1, block.data(), std::min(block.size(), 600000000 - done));
      if (w <= 0) break;
      n = size_t(w);
    }
  } else if (how.rfind("header=", 0) == 0) {
    size_t total = strtoul(how.c_str() + 7, nullptr, 10);
    std::string first = "<?xml version=\"1.0\"?>\n", open = "<quarnscript version=\"1.0\" pad=\"";
    size_t fixed = first.size() + open.size() + 3; // the quote, ">" and the line feed
    if (total < fixed) return 1;
    peer::put(first + open + std::string(total - fixed, 'p') + "\">\n");
    peer::serve_framed();
  } else {
    peer::put(kGreeting);
    if (how == "trickle-reply") {
      std::string req;
      while (peer::read_framed(&req))
        trickle(peer::reply_for(peer::rpc_name(req)) + "\n]]>]]>\n");
    } else if (how == "noise" || how == "flood") {
      while (write(1, noise.data(), noise.size()) > 0)
        if (how == "noise") usleep(50 * 1000);
    } else if (how == "deaf") {
      sleep(60);
    }
  }
  return 0;
}

int xml_mode() {
  int lines = 0;
  char c;
  while (lines < 2 && read(0, &c, 1) == 1)
    if (c == '\n') lines++;
  if (lines < 2) return 1;
  if (const char *how = getenv("SSH_SIM_HOSTILE"); how && *how) return hostile(how);
  peer::put(kGreeting);
  peer::serve_framed();
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  peer::log_argv(argc, argv);
  bool nc = false;
  int askfd = -1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string s = argv[i];
    if (s == "--") {
      i++;
      break;
    }
    if (s == "-JU" || s == "-l") {
      i++;
    } else if (s.rfind("-oPasswordFd=", 0) == 0) {
      peer::log("passphrase: " + read_secret(atoi(s.c_str() + 13)) + "\n");
    } else if (s.rfind("-oAskPassFd=", 0) == 0) {
      askfd = atoi(s.c_str() + 12);
    }
  }
  for (int j = i + 1; j < argc; j++) {
    if (!strcmp(argv[j], "netconf")) nc = true;
  }
  if (const char *prompt = getenv("SSH_SIM_ASKPASS"); prompt && askfd >= 0) askpass(askfd, prompt);
  return nc ? netconf() : xml_mode();
}
