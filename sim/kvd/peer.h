// Shared parts of the management-peer stand-ins (kvd-sim, ssh-sim): the log
// named by $KVD_SIM_LOG, canned replies from $KVD_SIM_REPLIES and the
// "]]>]]>" framing on standard input and output; $KVD_SIM_DELAY_MS holds
// back each framed reply that long.
#ifndef SIM_KVD_PEER_H
#define SIM_KVD_PEER_H
#include <string>

namespace peer {

// Appends text to the log (when $KVD_SIM_LOG is set).
void log(const std::string &text);
// Logs "argv: " and the arguments, program first.
void log_argv(int argc, char **argv);
// Logs one request as read and the separator line.
void log_request(const std::string &request);
// Reads standard input up to the trailer (dropped) or end of input; false at
// end of input with nothing read.
bool read_framed(std::string *out);
// All of standard input.
std::string read_all();
// The name of the first element inside the request's rpc element.
std::string rpc_name(const std::string &request);
// The canned rpc-reply for name, "<rpc-reply/>" when there is none.
std::string reply_for(const std::string &name);
// Writes text to standard output.
void put(const std::string &text);
// With $KVD_SIM_BULK=BYTES: writes an rpc-reply holding about that many
// bytes of empty elements, a block at a time; false without it.
bool put_bulk();
// Writes a reply (or the bulk one) and the trailer, split and delayed per $KVD_SIM_SPLIT,
// left out with $KVD_SIM_NOTRAILER=1.
void put_framed(const std::string &reply);
// Session loop: a framed reply for every framed request until end of input.
// A request that is itself a NETCONF hello is not answered.
void serve_framed();

} // namespace peer
#endif
