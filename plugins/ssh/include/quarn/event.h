/* Event client: syslog-style events with a tag, the program name and a list of
 * named attribute values, sent as datagrams to evlogd; a retry queue for what
 * the daemon did not take; attribute lists and structured syslog text. */
#ifndef QUARN_EVENT_H
#define QUARN_EVENT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The datagram: a 40-byte header in host order, then the TLVs. */
#define EVENT_MSG_HDR_LEN 40
#define EVENT_MSG_VERSION 4
#define EVENT_MSG_TYPE 2
#define EVENT_TLV_TAG 0
#define EVENT_TLV_IDENT 1
#define EVENT_TLV_TEXT 2
#define EVENT_TLV_AVLIST 3
#define EVENT_TLV_EXTRA 4
#define EVENT_TLV_TEXT_MAX 65530 /* longest text whose TLV length fits 16 bits */
#define EVENT_SOCKET_PATH "/var/run/evlogd_events"
#define EVENT_SEND_ATTEMPTS 7
#define EVENT_MSGQ_LIMIT 20
#define EVENT_TEXT_LEN 1024
#define EVENT_AVLIST_LEN 4096
#define EVENT_SD_PAIRS_MAX 64

typedef struct event_msgq_entry {
  void *evq_data;
  size_t evq_len;
  struct event_msgq_entry *evq_next;
} event_msgq_entry;

typedef struct event_msgq {
  event_msgq_entry *head;
  event_msgq_entry *tail;
  int count;
  int max;
  int in_use;
} event_msgq;

/* One name and value of structured data; an array ends with {NULL, NULL}. */
typedef struct sd_pair {
  const char *name;
  const char *value;
} sd_pair;

typedef int (*libevent_snprintf_t)(char *, size_t, const char *, ...);
typedef int (*libevent_vsnprintf_t)(char *, size_t, const char *, va_list);
typedef int (*libevent_vfprintf_t)(FILE *, const char *, va_list);

extern libevent_snprintf_t libevent_snprintf_func;
extern libevent_vsnprintf_t libevent_vsnprintf_func;
extern libevent_vfprintf_t libevent_vfprintf_func;
void libevent_set_snprintf_func(libevent_snprintf_t fn);
void libevent_set_vsnprintf_func(libevent_vsnprintf_t fn);
void libevent_set_vfprintf_func(libevent_vfprintf_t fn);
void libevent_set_cvtask_override(void);

void event_open(const char *ident, int options, int facility);
void event_close(void);
int event_setmask(int mask);
int event_send_vsyslog(int pri, const char *tag, const char *extra, const char *const *attrs,
                       const char *fmt, va_list ap);
int _event_send_vsyslog(int pri, const char *tag, const char *extra, const char *const *attrs,
                        const char *fmt, va_list ap);
int event_send_syslog(int pri, const char *tag, const char *const *attrs, const char *fmt, ...);

/* The queue functions that take a queue accept NULL for the process's own. */
void event_msgq_init_queue(void);
int event_msgq_insert_evt(void *msg, size_t len);
int event_msgq_requeue_head(void *msg, size_t len);
event_msgq_entry *event_msgq_remove_evt(event_msgq *q);
void event_msgq_free_qentry(event_msgq_entry *e);
void event_msgq_free_event(void *msg);
int event_is_msgq_empty(const event_msgq *q);
int event_is_syslog_queue_used(void);
int event_get_num_msgs(void);
int event_get_max_msgs(void);
void event_set_evlogd_buff_full(int flag);
int event_msgq_process_event(void *msg, size_t len);
void event_process_msg_queue(void);

char *event_create_avlist(const char *const *attrs, const char *fmt, va_list ap, int *options);
void event_construct_syslog(int pri, const char *tag, const char *const *attrs,
                            const struct timeval *tv, const char *fmt, va_list ap, const char *text,
                            char *out, size_t size);
char *sd_syslog_create(const char *app, int pid, const char *msgid, const sd_pair *pairs,
                       const char *text);

/* From the process (utility library): the system object identifier as text. */
int snmp_sys_oid_read(char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
