/* File plug-in interface: the entry points a file plug-in exports and the
 * generic actions its host supplies (the host's action library). */
#ifndef QUARN_FFP_H
#define QUARN_FFP_H

#ifdef __cplusplus
extern "C" {
#endif

enum { FFP_OP_ACTIVATE = 1, FFP_OP_SYNCHRONIZE = 2, FFP_OP_CLEANUP = 3 };

/* Plug-in entry points. */
void ffp_get_version(int *major, int *minor);
int ffp_process(int op, void *arg);
typedef void (*ffp_get_version_fn)(int *, int *);
typedef int (*ffp_process_fn)(int, void *);

/* Host actions on one file, with the host's argument passed through. */
int ffp_generic_activate(const char *path, void *arg);
int ffp_generic_synchronize(const char *path, void *arg);
int ffp_generic_cleanup(const char *path, void *arg);
/* The host's chassis id (the platform functions of a plug-in use it). */
unsigned int tnp_get_cid(void);

#ifdef __cplusplus
}
#endif
#endif
