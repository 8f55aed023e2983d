/* Version display of a program from its version record (sw_version). */
#ifndef QUARN_DAEMON_VERSION_H
#define QUARN_DAEMON_VERSION_H
#ifdef __cplusplus
extern "C" {
#endif
/* out: 0 standard output, else a descriptor. count 1 prints the what-line;
 * a higher count or detail adds release, build type, date, host and path. */
void show_daemon_version(int out, int count, int detail);
#ifdef __cplusplus
}
#endif
#endif
