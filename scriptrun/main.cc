/*
 * Passes the command line to scriptrun_main, whose result becomes the exit status.
 */
#include "scriptrun.h"

int main(int argc, char **argv) {
  return scriptrun_main(argc, argv);
}
