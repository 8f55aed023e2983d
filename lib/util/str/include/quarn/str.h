/* String functions: bounded formatting, backslash escaping, string lists laid
 * out in one buffer, a cache of compiled patterns, small helpers. */
#ifndef QUARN_STR_H
#define QUARN_STR_H

#include <regex.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A list node: the link, then the text and its NUL in the same block. */
typedef struct str_list {
  struct str_list *sl_next;
  char sl_str[];
} str_list_t;

/* Nodes of a split lie on this boundary; each costs the link, the text and
 * its NUL, rounded up to the boundary. */
#define STR_LIST_ALIGN (sizeof(str_list_t *))
#define STR_LIST_TRIM 1 /* trim white space of each piece */
#define STR_LIST_UNIQ 2 /* skip pieces already stored */

/* Like snprintf; returns the stored length, size when the text was cut, and
 * 0 for a NULL buffer, a size of 0 or above INT_MAX, or a format error. */
int snprintf_safe(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* The copy functions return 0 when the result and its NUL fit, 1 when cut. */
int strescstr(char *dst, size_t size, const char *src, const char *set);
int strescape(char *dst, size_t size, const char *src);
int strunescape(char *dst, size_t size, const char *src);
int strcunescape(char *dst, size_t size, const char *src);

str_list_t *str_list_new(const char *text);
str_list_t *str_list_find(str_list_t *list, const char *text);
/* 0 when the joined text fit, else the size it needs. */
size_t str_list_join(str_list_t *list, char *dst, size_t size, int sep);
size_t str_list_split_sz(const char *text, const char *seps);
/* 0 when the nodes fit, else the total they need. */
size_t str_list_splitr(str_list_t **head, void *buf, size_t size, const char *text,
                       const char *seps, int flags);
/* Splits into a process-wide buffer, valid until the next call. */
size_t str_list_split(str_list_t **head, const char *text, const char *seps, int flags);

/* regexec() on the pattern compiled once per (flags, pattern) per process. */
int regexec_cached(const char *pattern, int cflags, const char *subject, size_t nmatch,
                   regmatch_t *pmatch, int eflags);

/* Copies src (NULL set: "-.", NUL repl: '_'); NULL dst or size 0 selects a
 * static 1024-byte buffer. Returns the buffer used. */
char *strcreplace(char *dst, size_t size, const char *src, const char *set, int repl);
char *strip_trail(char *s);
/* Last full occurrence of needle within the first len bytes of buf. */
char *strrnstr(const char *buf, const char *needle, size_t len);
char *strdup2(const char *a, const char *b);
/* Appends b to a (both heap strings, either NULL); b is always freed. */
char *strredup2(char *a, char *b);

#ifdef __cplusplus
}
#endif
#endif
