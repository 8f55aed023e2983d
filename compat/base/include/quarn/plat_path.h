/* Fixed-path redirection for tests: with QUARN_TEST_ROOT set (test builds
 * only), a fixed absolute path maps to the same path under that root. */
#ifndef QUARN_PLAT_PATH_H
#define QUARN_PLAT_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the path to use for a fixed absolute path. The result stays valid
 * for the life of the process. */
const char *plat_path(const char *fixed);

#ifdef __cplusplus
}
#endif
#endif
