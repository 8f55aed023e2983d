/* Configuration-database client (the subset libkryptel reads). This stand-in
 * serves the database from a text file: QUARN_DAX_FILE (test builds), lines
 *   open-error TEXT        the next opens fail with TEXT
 *   close-error TEXT       closes fail with TEXT
 *   PATH... NAME VALUE     an attribute of the object at PATH, e.g.
 *   system master-password iteration-count 1000
 * Without the file every open fails with "No such database". */
#ifndef QUARN_DAX_H
#define QUARN_DAX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dax_object dax_object_t;

/* 0 on success, else -1 with the failure text in err. */
int dax_open_db(const char *name, char *err, size_t errlen);
int dax_close_db(char *err, size_t errlen);
/* The object at the path (count elements), or NULL. */
const dax_object_t *dax_get_object_by_path(const char *const *path, size_t count);
/* 1 when the object has the attribute, 0 otherwise. */
int dax_get_uint_by_name(const dax_object_t *obj, const char *name, unsigned *value);
int dax_get_string_by_name(const dax_object_t *obj, const char *name, char *value, size_t len);
/* Reports a database problem (syslog, LOG_ERR). */
void dax_error(const dax_object_t *obj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Test API: the number of opens and closes so far, and a fresh state. */
int dax_ut_open_count(void);
int dax_ut_close_count(void);
void dax_ut_reset(void);

#ifdef __cplusplus
}
#endif
#endif
