/* Routing-socket codec runtime: callbacks, decode results, error tables, the
 * descriptor tables that the generator emits and the engine entry points that
 * the generated per-type functions call. */
#ifndef QUARN_IDL_H
#define QUARN_IDL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Storage request of a decoder: at least `size` bytes or NULL. Decoders never free. */
typedef void *(*idl_alloc_fn)(uint32_t size, void *ctx);
/* Called by the release functions once for every block that a decoder obtained. */
typedef void (*idl_free_fn)(void *ptr, void *ctx);
/* A free callback that frees nothing: sets the int that ctx points at to 1. */
void probe_free_cb(void *ptr, void *ctx);

enum {
  IDL_ERR_BUFFER_SIZE = 0,
  IDL_ERR_GARBLED = -1,
  IDL_ERR_ALLOC = -2,
  IDL_ERR_MAGIC = -3,
  IDL_ERR_CHOICE = -4,
  IDL_ERR_HOMOGENEOUS = -5,
  /* The engine's own: decoding nested deeper than IDL_MAX_DEPTH types. */
  IDL_ERR_DEPTH = -6,
};
/* Types a decoder enters one inside the other before it gives IDL_ERR_DEPTH. */
#define IDL_MAX_DEPTH 64

typedef struct idl_error_row {
  const char *msg;
  int err; /* errno value */
} idl_error_row;
/* Row i describes decode result -i. */
extern const idl_error_row idl_tlv_error_table[6];
extern const idl_error_row idl_idr_error_table[5];

/* ---- descriptors (emitted by tools/idlgen) ---- */
enum idl_kind {
  IDL_K_SCALAR = 1, /* u8..u64, i8..i64; IDL_F_FLEX for flexible width */
  IDL_K_ARRAY,      /* n elements of `width` bytes, inline */
  IDL_K_STRING,     /* uint8_t *, then a u32 length word */
  IDL_K_REC,        /* nested record held inline */
  IDL_K_PTR,        /* pointer to one record */
  IDL_K_RECARR,     /* n records held inline */
  IDL_K_SEQ,        /* pointer to records, then a u32 count */
  IDL_K_PSEQ,       /* pointer to pointers to records, then a u32 count */
  IDL_K_USEQ,       /* pointer to scalars, then a u32 count; one wrapped TLV each */
  IDL_K_PACKED,     /* pointer to scalars, then a u32 count; one TLV for all */
  IDL_K_UNION,      /* discriminated union */
  IDL_K_BITS,       /* bit-field of n bits carried as a `width`-byte scalar */
  IDL_K_BLOB,       /* positional record held inline, one item (payload dialects) */
  IDL_K_BLOBARR,    /* n positional records held inline, one item for all */
  IDL_K_WRAP,       /* bare scalar coded as a one-field record (inner tag 1); own mask word */
  IDL_K_OPT,        /* pointer to one scalar: TLV only when set, positional always */
  IDL_K_EMPTY,      /* presence marker: TLV of length 0, a mask bit, no positional bytes */
  IDL_K_COUNT_
};

enum {
  IDL_F_SIGNED = 1,
  IDL_F_FLEX = 2,       /* TLV decoding accepts values of 1, 2, 4 or 8 bytes, else stores 0 */
  IDL_F_AF = 4,         /* address family: TLV mapped through the af maps, IDR unmapped */
  IDL_F_AF_LO8 = 8,     /* as IDL_F_AF on the low byte of a 16-bit field */
  IDL_F_PARTIAL = 16,   /* fixed array: TLV decoding keeps a trailing part of an element */
  IDL_F_NOPAD = 32,     /* byte string ending its type: TLV encoding leaves it unpadded */
  IDL_F_WHOLE = 64,     /* TLV: an element whose value runs past the input is -1, not the end */
  IDL_F_CUT_NONE = 128, /* union sequence: a positional element that does not fit decodes as
                           nothing (discriminant 0xFFFFFFFF, no bytes) */
  IDL_F_LEN16 = 256,    /* byte string whose length word is a u16 (payload dialect only) */
};

enum idl_member_form {
  IDL_M_INLINE = 1,
  IDL_M_POINTER,
  IDL_M_SCALAR32, /* bare 32-bit word; TLV: one field under tag 1 */
  IDL_M_SCALAR16, /* bare 16-bit word; IDR: 2 bytes and 2 of padding */
};

typedef struct idl_type idl_type;

/* A generated straight-line encoder of one type in TLV32 or IDR for a NULL
 * mask (every field): writes the encoding at b and returns its size, or
 * IDL_FAST_NOROOM, having written only bytes of the encoding, when it takes
 * more than room bytes; the engine then takes the table walk. */
typedef uint64_t (*idl_fast_fn)(const void *rec, uint8_t *b, uint64_t room);
#define IDL_FAST_NOROOM UINT64_MAX
/* A generated release of a type that owns blocks, in the walk's order (tlv:
 * which of a hand-written codec's releases a field of it takes). */
typedef void (*idl_fast_rel_fn)(void *rec, void *mask, idl_free_fn fr, void *ctx, int tlv);
/* A generated IDR decoder of one type at nesting depth `depth` (the type's
 * own level): the walk's result, fields and blocks, or IDL_FAST_WALK before it
 * touches anything when the walk is to decode the value. */
typedef int32_t (*idl_fast_dec_fn)(void *rec, const uint8_t *buf, uint64_t len, idl_alloc_fn alloc,
                                   void *ctx, uint32_t depth);
#define IDL_FAST_WALK INT32_MIN
/* A generated TLV32 decoder of one record type at nesting depth `depth` (the
 * type's own level): the walk's result, record, mask and blocks. */
typedef int32_t (*idl_fast_tdec_fn)(void *rec, void *mask, const uint8_t *buf, uint64_t len,
                                    idl_alloc_fn alloc, void *ctx, uint32_t depth);

/* A wire dialect: everything the engine needs to know about a wire form. */
typedef struct idl_dialect {
  const char *name;
  uint8_t tlv;        /* 1: tag-length-value items, 0: positional */
  uint8_t hdr_width;  /* TLV: bytes of the tag and of the length of an item header (4 or 2) */
  uint8_t big_endian; /* headers and multi-byte values: 1 big-endian, 0 little-endian */
  uint8_t count_tags; /* TLV: variable parts may reserve a count tag that never travels */
  uint8_t u64_align;  /* positional: alignment of u64 fields (4 or 8) */
  uint8_t pad_whole;  /* kept for the layout: every positional pad is written only when all fits */
  uint32_t max_value; /* TLV: the longest value a header can carry; longer items are left out */
} idl_dialect;
/* The envelope families: TLV32 and IDR, little-endian (the host order of the targets). */
extern const idl_dialect idl_dialect_tlv32;
extern const idl_dialect idl_dialect_idr;
/* The payloads: TLV16 (16-bit headers, big-endian), TLV32N (32-bit big-endian
 * headers, no count tags) and positional big-endian blobs. */
extern const idl_dialect idl_dialect_tlv16;
extern const idl_dialect idl_dialect_tlv32n;
extern const idl_dialect idl_dialect_blob;

/* A hand-written codec of one type. A descriptor that names one is coded by it
 * wherever the type occurs (field, element, union member, envelope body); the
 * functions have the shapes of the generated ones. */
typedef struct idl_codec {
  uint32_t (*tlv_encode)(const void *rec, const void *mask, uint8_t *buf, uint32_t len);
  int32_t (*tlv_decode)(void *rec, void *mask, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc,
                        void *ctx);
  void (*tlv_release)(void *rec, void *mask, idl_free_fn fr, void *ctx);
  uint32_t (*idr_encode)(const void *rec, uint8_t *buf, uint32_t len);
  int32_t (*idr_decode)(void *rec, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *ctx);
  void (*idr_release)(void *rec, idl_free_fn fr, void *ctx);
} idl_codec;

typedef struct idl_field {
  const char *name;
  uint32_t tag;
  uint8_t kind;
  uint8_t width; /* scalar or element width in bytes; carrier width of bit-fields */
  uint16_t flags;
  uint32_t n;       /* array / record array length; bit-field width in bits */
  uint32_t off;     /* byte offset in the record; bit offset for bit-fields */
  uint32_t cnt_off; /* offset of the length or count word */
  uint32_t mw_off;  /* offset of the presence bit word in the mask */
  uint32_t mbit;
  uint32_t msub_off; /* nested mask, element masks or element-mask pointer */
  const idl_type *sub;
  uint32_t idr_off; /* IDR offset with every variable part empty (checked against the engine) */
  uint32_t ctag;    /* reserved count tag that never travels (0: none) */
} idl_field;

/* The length or count word of a string or sequence field in a record: a u16
 * for IDL_F_LEN16, else a u32. */
static inline uint32_t idl_count_get(const void *rec, const idl_field *f) {
  const uint8_t *at = (const uint8_t *)rec + f->cnt_off;
  if (f->flags & IDL_F_LEN16) {
    uint16_t n;
    memcpy(&n, at, 2);
    return n;
  }
  uint32_t n;
  memcpy(&n, at, 4);
  return n;
}
static inline void idl_count_set(void *rec, const idl_field *f, uint32_t n) {
  uint8_t *at = (uint8_t *)rec + f->cnt_off;
  if (f->flags & IDL_F_LEN16) {
    uint16_t w = (uint16_t)n;
    memcpy(at, &w, 2);
  } else {
    memcpy(at, &n, 4);
  }
}

typedef struct idl_member {
  uint32_t disc;
  uint8_t form;
  const idl_type *type;
} idl_member;

/* A row of a union's table as described, including members whose type is not
 * built yet (those are unknown to the codec). For reflection and tools only. */
typedef struct idl_row {
  uint32_t disc;
  uint8_t form; /* idl_member_form as described */
  uint8_t built;
  const char *type_name; /* "scalar32" / "scalar16" for bare scalars */
} idl_row;

/* Copy plans (from the generator): a run of consecutive fields whose
 * positional bytes have one size, laid out from a start aligned to `align`, or
 * whose TLV items have fixed bytes while their mask bits are set.
 * A move carries `n` elements of `width` bytes between the record at `off` and
 * the run at `wire`; `bits` nonzero: a bit-field of that many bits at bit
 * offset `off`. Nested records of such fields are flattened into the moves. */
typedef struct idl_move {
  uint32_t off;
  uint32_t wire;
  uint32_t n;
  uint8_t width;
  uint8_t bits;
  uint8_t map; /* TLV: 1 the address-family map, 2 the map on the low byte */
} idl_move;
typedef struct idl_run {
  uint32_t first, count; /* fields [first, first + count) */
  uint32_t size;         /* wire bytes from the aligned start to the end of the last field */
  uint8_t align0;        /* alignment of the first field */
  uint8_t align;         /* the widest alignment in the run */
  uint8_t nest;          /* records nested inside (bounds the decoding depth) */
  const idl_move *moves;
  uint32_t nmoves;
  /* TLV: the run's bytes with every header in place and zero values, and the
   * mask words it needs: (offset, bits) pairs, all set (or no mask). */
  const uint8_t *image;
  const uint32_t *need;
  uint32_t nneed;
  /* TLV: where the item headers lie in the image (a decoder compares them). */
  const uint32_t *hdr;
  uint32_t nhdr;
} idl_run;

struct idl_type {
  const char *name;
  uint8_t is_union;
  uint8_t owns;       /* can hold blocks: decides the probe */
  uint32_t size;      /* in-memory record */
  uint32_t mask_size; /* in-memory mask */
  uint32_t idr_min;   /* least IDR encoding: bounds counts read from the wire */
  const idl_field *fields;
  uint32_t nfields;
  const idl_member *members; /* sorted by disc */
  uint32_t nmembers;
  uint32_t disc_off;
  uint32_t member_off;
  uint32_t idr_size;     /* IDR size of a zeroed record (from the layout rules) */
  uint32_t tlv_full;     /* TLV size of a zeroed record without a mask */
  const char *disc_name; /* unions: name of the discriminant */
  /* Envelopes: a union whose first header word is a magic per dialect (checked
   * when decoding, -3 when it differs); 0 for plain unions. */
  uint32_t magic_tlv;
  uint32_t magic_idr;
  const uint32_t *by_tag; /* records: field indices in ascending tag order */
  /* Unions: the C name of the member storage, and the table as described. */
  const char *member_name;
  const idl_row *rows;
  uint32_t nrows;
  const idl_codec *codec; /* hand-written codec, or NULL */
  /* The type's dialects: its TLV form and its positional form (NULL: none). */
  const idl_dialect *tlv;
  const idl_dialect *idr;
  uint32_t tflags; /* IDL_T_* */
  /* IDL_T_IMAGE: a byte per byte of the record, 0xff where a field lies and 0
   * over the padding (NULL: none), and how many records lie nested inside it
   * (bounds the decoding depth). */
  const uint8_t *keep;
  uint32_t nest;
  /* Unions: the members by hash (see the generator; NULL: binary search). */
  const uint16_t *mhash;
  uint32_t mhash_bits;
  /* Records with a positional form: the runs of fixed fields, in field order. */
  const idl_run *runs;
  uint32_t nruns;
  /* TLV records: the runs of fields whose items have fixed bytes. */
  const idl_run *tlv_runs;
  uint32_t ntlv_runs;
  /* Records: the field index of each tag below ntag_ix (0xFFFF: none; NULL: by_tag). */
  const uint16_t *tag_ix;
  uint32_t ntag_ix;
  /* Generated code (NULL: the walk): encoders for a NULL mask in TLV32 and
   * in IDR, the release (every dialect), the IDR and TLV32 decoders. */
  idl_fast_fn fast_tlv32;
  idl_fast_fn fast_idr;
  idl_fast_rel_fn fast_rel;
  idl_fast_dec_fn fast_idr_dec;
  idl_fast_tdec_fn fast_tlv32_dec;
};
enum {
  IDL_T_WHOLE = 1, /* positional decoding takes nothing unless the whole wire size is there */
  IDL_T_FLAT = 2,  /* only scalars (no af) and fixed arrays: every encoding has one fixed size */
  IDL_T_IMAGE = 4, /* the IDR encoding is the host record with its padding zeroed */
};

/* ---- bare scalar members of a union ---- */
/* TLV: one field under tag 1 (12 bytes; nothing when the mask's bit 0 is clear);
 * the 16-bit form writes its TLV when 10 bytes fit and the padding at 12.
 * IDR: the value, padded to 4 bytes. Each writes what fits and returns the size. */
uint32_t tlv_encode_scalar32_member(const uint32_t *value, const uint32_t *mask, uint8_t *buf,
                                    uint32_t len);
uint32_t tlv_encode_scalar16_member(const uint16_t *value, const uint32_t *mask, uint8_t *buf,
                                    uint32_t len);
uint32_t idr_encode_scalar32_member(const uint32_t *value, uint8_t *buf, uint32_t len);
uint32_t idr_encode_scalar16_member(const uint16_t *value, uint8_t *buf, uint32_t len);

/* ---- engine ---- */
/* Encode, decode and release in a dialect. Positional dialects take no mask. */
uint32_t idl_encode(const idl_dialect *d, const idl_type *t, const void *rec, const void *mask,
                    uint8_t *buf, uint32_t len);
int32_t idl_decode(const idl_dialect *d, const idl_type *t, void *rec, void *mask,
                   const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *ctx);
void idl_release(const idl_dialect *d, const idl_type *t, void *rec, void *mask, idl_free_fn fr,
                 void *ctx);

/* A growable output buffer: `data` holds `len` bytes in `cap`. idl_encode_grow
 * appends one encoding at `len` in a single walk, growing `data` through
 * `grow` (NULL: realloc) as it goes; new bytes are zeroed. */
typedef struct idl_growbuf {
  uint8_t *data;
  uint32_t len;
  uint32_t cap;
  void *(*grow)(void *old, uint32_t size, void *ctx); /* like realloc; NULL on failure */
  void *ctx;
} idl_growbuf;
/* 0, or IDL_ERR_ALLOC when the buffer could not grow (len then stays as it was),
 * or IDL_ERR_GARBLED when the encoding would pass 2^32 - 1 bytes. */
int32_t idl_encode_grow(const idl_dialect *d, const idl_type *t, const void *rec, const void *mask,
                        idl_growbuf *out);

/* The type's own TLV form (t->tlv) and positional form (t->idr). A type without
 * the form encodes to 0 bytes and decodes to IDL_ERR_GARBLED. */
uint32_t idl_tlv_encode(const idl_type *t, const void *rec, const void *mask, uint8_t *buf,
                        uint32_t len);
int32_t idl_tlv_decode(const idl_type *t, void *rec, void *mask, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *ctx);
void idl_tlv_release(const idl_type *t, void *rec, void *mask, idl_free_fn fr, void *ctx);
uint32_t idl_idr_encode(const idl_type *t, const void *rec, uint8_t *buf, uint32_t len);
int32_t idl_idr_decode(const idl_type *t, void *rec, const uint8_t *buf, uint32_t len,
                       idl_alloc_fn alloc, void *ctx);
void idl_idr_release(const idl_type *t, void *rec, idl_free_fn fr, void *ctx);

/* Tests: 0 makes the engine take the table walk where a copy plan or
 * generated code applies (the same bytes and records either way); 1, the
 * default, restores them. */
void idl_set_plans(int on);

/* Debug reports of the engine (an item left out because its value is longer
 * than the dialect's header can tell). Default: syslog at LOG_DEBUG; NULL restores it. */
typedef void (*idl_debug_fn)(const char *msg);
void idl_set_debug_log(idl_debug_fn fn);

/* Address-family maps used by IDL_F_AF fields in TLV: rts_encode_af and
 * rts_decode_af (<quarn/rts_af.h>) until set; NULL restores them. */
typedef uint32_t (*idl_af_map_fn)(uint32_t af);
void idl_set_af_maps(idl_af_map_fn encode, idl_af_map_fn decode);

/* Bit-fields: a little-endian bit stream from the least significant bit of byte 0. */
uint32_t idl_bits_get(const uint8_t *base, uint32_t bitoff, uint32_t nbits);
void idl_bits_set(uint8_t *base, uint32_t bitoff, uint32_t nbits, uint32_t v);

#ifdef __cplusplus
}
#endif

#endif
