// rtsock-cli: the interface commands.
#ifndef QUARN_RTSOCK_CLI_IF_H
#define QUARN_RTSOCK_CLI_IF_H

#include <string>

bool is_if_command(const std::string &cmd);
// argv[1] is the command; returns the exit status.
int if_main(int argc, char **argv);

#endif
