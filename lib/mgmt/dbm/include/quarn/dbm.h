/* Database files mapped at fixed addresses, the allocator inside them and
 * the page pool. A database handle is the address of its mapping, which
 * starts with the 5464-byte control block (little-endian, offsets below). */
#ifndef QUARN_DBM_H
#define QUARN_DBM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "quarn/cfgschema_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives C callers three layers built on one handle type: dbm_open maps a database and returns its
   address, the allocator hands out blocks and page runs inside that mapping, and the page pool
   uses such a mapping as a cache for pages of database files. Objects refer to each other by
   32-bit offsets, and ppool_fetch turns the offset stored at a reference into a pointer. A pooled
   pointer is good while its bucket is pinned, so fetches belong between ppool_access_start and
   ppool_access_stop. */
typedef void *dbm_t;

/* Control block */
#define DM_OFF_BYTE_ORDER 0
#define DM_OFF_MAJOR 1
#define DM_OFF_MINOR 2
#define DM_OFF_SIZE 4
#define DM_OFF_TOP 8
#define DM_OFF_HEADER_SIZE 12
#define DM_OFF_SEQUENCE 16
#define DM_OFF_CREATOR 1040
#define DM_OFF_FLAGS 1296
/* The space up to DM_OFF_CHUNK_FREE is 5404 - 1308 = 4096 bytes, or 1024 words, the same number as
   DBM_MAX_CONTIG_PAGES. */
#define DM_OFF_PAGE_FREE 1308
#define DM_OFF_CHUNK_FREE 5404
#define DM_OFF_ODD_FREE 5440
/* Distance in bytes from the start of the mapping to its ppool_env_t; 0 means there is none. */
#define DM_OFF_PPOOL_ENV 5456
#define DM_OFF_RESERVED2 5460
#define DM_CONTROL_SIZE 5464
#define DM_BYTE_ORDER 0x1e
#define DM_MAJOR 0x1c
#define DM_MINOR 1
#define DM_EXTEND_FAILED 0x00000008u
#define DM_INITIALISED 0x00200000u
/* In the word before a cached object, this value makes ppool_fetch read the page from the file
   again. */
#define DM_NONE 0xffffffffu

/* Mapping entries */
#define DBM_MMAP_TABLE_SIZE 20
#define DMM_STACKED 0x01
#define DMM_READONLY 0x02
#define DMM_FIXED 0x04
#define DMM_POOL 0x08
#define DMM_ANONYMOUS 0x10
#define DMM_QUIET 0x20

typedef struct dbm_mmap {
  char *dmm_file_name; /* NULL: free entry */
  int dmm_fd;
  int dmm_lock_count;
  void *dmm_address;
  size_t dmm_size;
  size_t dmm_max_size;
  unsigned dmm_flags;
} dbm_mmap_t;

/* Options word of dbm_open */
#define DBMF_CREATED 0x0001
#define DBMF_LOCK_DONE 0x0002
#define DBMF_CHECK_SEQUENCE 0x0004
#define DBMF_LOCK 0x0008
#define DBMF_CREATE 0x0010
#define DBMF_WRITE 0x0020
#define DBMF_QUIET 0x0040
#define DBMF_ANY_MINOR 0x0080
#define DBMF_EXCLUSIVE 0x0100
#define DBMF_FIXED 0x0200
#define DBMF_PRIVATE 0x0400
#define DBMF_POOL 0x0800
#define DBMF_NONBLOCK 0x1000
#define DBMF_ANONYMOUS 0x2000
#define DBMF_UPDATE 0x4000

typedef void (*malloc_error_func_t)(const char *fmt, va_list ap);

extern dbm_mmap_t dbm_mmap_table[DBM_MMAP_TABLE_SIZE];
extern dbm_mmap_t *dbm_mmap_top;
extern uint32_t ddl_api_compat;
extern uint32_t schema_base_address;
extern malloc_error_func_t malloc_error_func;

/* Address plan and reservation */
uint32_t dbm_schema_address(void);
uint32_t dbm_max_address(void);
uint32_t dbm_compat_address(void);
uint32_t dbm_config_db_size(void);
uint32_t dbm_max_db_size(void);
void dbm_set_ignore_cfg_size(int on);
int kvd_extend_db_enabled(void);
void dbm_reserve_ext_space_kvd(void);
void dbm_reserve_address_space(void);
void dbm_release_reserved_space(void);
void dbm_rereserve_window(uintptr_t address);

/* Databases */
dbm_t dbm_open(const char *name, void *address, uint32_t header_size, uint32_t size,
               uint32_t *options);
void dbm_close(dbm_t dbm);
void dbm_lock(dbm_t dbm);
void dbm_unlock(dbm_t dbm);
int dbm_lock_depth(dbm_t dbm);
int dbm_lock_attempt_readonly(dbm_t dbm);
void dbm_unlock_readonly(dbm_t dbm);
void dbm_sync(dbm_t dbm);
void *dbm_mmap(dbm_t dbm, uint32_t n);
int dbm_file_open(const char *name, int open_flags, uint32_t options);
void dbm_file_close(dbm_t dbm);
void dbm_set_dbmp(const char *name, void *address);
const char *dbm_filename(dbm_t dbm);
int dbm_fd(dbm_t dbm);
uint32_t dbm_size(dbm_t dbm);
uint32_t dbm_get_top(dbm_t dbm);
void dbm_set_top(dbm_t dbm, uint32_t top);
void *dbm_header(dbm_t dbm);
size_t dbm_max_size(dbm_t dbm);
int dbm_is_readonly(dbm_t dbm);
int dbm_is_pool(dbm_t dbm);
int dbm_is_anonymous(dbm_t dbm);
int dbm_get_creator(char *buf, uint32_t length, const char *path);
malloc_error_func_t malloc_error_func_set(malloc_error_func_t fn);

/* Allocator */
#define UI_PAGE_MASK 0xfffu
#define DBM_PAGE_SIZE 4096u
/* Also bounds one pool fetch: the first page and at most 1023 more, 4 MiB in all. */
#define DBM_MAX_CONTIG_PAGES 1024u
#define DBM_MEMORY_PAGE_COUNT 0x80000u

void dbm_malloc_init(dbm_t dbm);
void *dbm_malloc(dbm_t dbm, uint32_t size);
void *dbm_calloc(dbm_t dbm, uint32_t count, uint32_t size);
void *dbm_realloc(dbm_t dbm, void *ptr, uint32_t size);
void dbm_free(dbm_t dbm, void *ptr);
uint32_t alloc_pages(dbm_t dbm, uint32_t count);
void *dbm_alloc_pages(dbm_t dbm, uint32_t count);
void dbm_free_pages(dbm_t dbm, void *address, uint32_t count);
int dbm_get_db_stats(dbm_t dbm, uint32_t *size, uint32_t *used, uint32_t *available,
                     uint32_t *maximum);
int ddl_is_dbm(dbm_t dbm, const void *object);
void *ddl_malloc(dbm_t dbm, const void *object, uint32_t size);
void *ddl_calloc(dbm_t dbm, const void *object, uint32_t count, uint32_t size);
void ddl_free(dbm_t dbm, const void *object, void *ptr);
int dbm_mal_verify(void);
void dbm_mal_debug(void);
void dbm_mal_trace(void);
void dbm_mal_setstatsfile(void);

/* Page pool */
#define PPOOL_ACCESS_STACK_MAXDEPTH 64
/* Must stay a power of two, because a chain is picked by masking with the size minus 1. */
#define PPOOL_HASH_SIZE 1024

typedef struct ppool_bkt ppool_bkt_t;
typedef struct ppool_db ppool_db_t;

/* prevp points at whichever pointer leads to this bucket, in its predecessor or in the queue head,
   so unlinking needs no search. */
typedef struct ppool_link {
  ppool_bkt_t *next;
  ppool_bkt_t **prevp;
} ppool_link_t;

/* lastp points at the last bucket's next field, or at first when the queue is empty. An empty
   queue thus points into itself and must not be copied elsewhere. */
typedef struct ppool_queue {
  ppool_bkt_t *first;
  ppool_bkt_t **lastp;
} ppool_queue_t;

/* One record per open scope that used the bucket, innermost first; slot is the index in the access
   log where that scope counts its uses. */
typedef struct ppool_access_rec {
  struct ppool_access_rec *next;
  int level;
  unsigned slot;
} ppool_access_rec_t;

struct ppool_bkt {
  ppool_link_t hash;
  ppool_link_t lru;
  char *page;
  uint32_t page_count;
  uint32_t page_number;
  uint32_t flags; /* bit 0: pinned */
  /* Fetches not yet given back by their scope, plus retains. */
  int refcount;
  ppool_db_t *owner;
  ppool_access_rec_t *access;
};

struct ppool_db {
  void *dbmp;
  ppool_queue_t lru;
  ppool_queue_t hash[PPOOL_HASH_SIZE];
  /* Whole pages in the file when it was opened: 10000 bytes give 2. */
  uint32_t page_count;
  int fd;
  int open_seq;
  uint32_t flags; /* bit 0: exclusive lock around every read */
};

typedef struct ppool_env {
  dbm_t base;
  uint32_t bucket_count;
  uint32_t page_size;
  /* Size of the pool in bytes, header part included. */
  uint32_t limit;
  uint32_t header_size;
  /* One entry per page from header_size on, naming the bucket that covers the page, NULL where
     none does. */
  ppool_bkt_t **page_table;
  ppool_db_t **files;
  uint32_t file_count;
  /* 1: the page holding a reference tells which file is meant. 0: the pool serves files[0] alone. */
  int page_table_mode;
} ppool_env_t;

dbm_t ppool_init_env(void *address, uint32_t size, int leak);
void *ppool_open_in_env(const char *path, dbm_t pool, uint32_t flags);
/* Returns an ordinary mapping instead of a pool when the file is small enough; dbm_is_pool tells
   them apart. */
dbm_t ppool_open_by_address(const char *path, void *address, uint32_t header_size,
                            uint32_t data_size, int leak);
dbm_t ppool_open(const char *path, uint32_t header_size, uint32_t data_size, int leak);
/* In an anonymous pool the reference itself must lie in a cached page, since its address picks the
   file; a copy on the stack gives NULL. */
void *ppool_fetch(dbm_t pool, const uint32_t *reference);
int ppool_access_start(void);
/* Scopes end innermost first: level must be the one returned by the latest scope still open. */
void ppool_access_stop(int level);
void ppool_retain_object(const void *address);
void ppool_release_object(const void *address);
void *ppool_get_dbmp(dbm_t pool, const void *address);
int ppool_get_dbmps(dbm_t pool, void **out, int size);
void *ppool_get_dbmp_by_path(dbm_t pool, const char *path);
int ppool_get_open_seq(const void *address);
void ppool_close(dbm_t pool);
void ppool_close_env(dbm_t pool);
void ppool_leak_init(void);
void ppool_leak_add_page(const void *address);
void ppool_leak_delete_page(const void *address);
void ppool_leak_dump(void);
int get_pp_check_leak(void);

/* The environment of a pool database, NULL when it has none. */
ppool_env_t *ppool_env_of(dbm_t pool);

#ifdef __cplusplus
}
#endif
#endif
