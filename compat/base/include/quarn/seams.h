/* Environment seams of the test build (QUARN_TEST_HOOKS): the one way
 * product code reads a variable that redirects a path, socket, program or
 * library, moves a bound or stands in for a platform decision. Each is a
 * line of quarn/seams.def. The production build compiles every read out:
 * QUARN_SEAM(NAME) is NULL there and no seam's name is in its binaries. */
#ifndef QUARN_SEAMS_H
#define QUARN_SEAMS_H

#ifdef __cplusplus
extern "C" {
#endif

enum quarn_seam_id {
#define QUARN_SEAM_VAR(name, what) QUARN_SEAM_ID_##name,
#include "quarn/seams.def"
#undef QUARN_SEAM_VAR
  QUARN_SEAM_COUNT
};

#ifdef QUARN_TEST_HOOKS
/* The seam's value through secure_getenv, so none in a set-id program;
 * NULL when it is unset or empty. */
const char *quarn_seam(enum quarn_seam_id id);
/* The seam's variable name. */
const char *quarn_seam_name(enum quarn_seam_id id);
#define QUARN_SEAM(name) quarn_seam(QUARN_SEAM_ID_##name)
#else
#define QUARN_SEAM(name) ((void)QUARN_SEAM_ID_##name, (const char *)0)
#endif

#ifdef __cplusplus
}
#endif
#endif
