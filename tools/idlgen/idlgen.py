#!/usr/bin/env python3
"""Codec generator: reads .idl description files and emits the C structs, masks,
descriptor tables, exported wrappers and size constants that the codec engine
(lib/rtsock/codec) serves. The description format is documented in docs/codec.md.

Passes: parse, resolve (names, dialects, cycles), layout (masks, segments,
positional offsets, bit runs, sizes: once per type), checks (every stated figure
against the layout), emit (one unit per description file, and a registry; each
unit holds the descriptors and, per type, straight-line TLV32 and IDR encoders
and decoders and a release that the engine takes where they apply).

  idlgen.py --unit F --search DIR... --out-h H --out-cc CC --include-as NAME [--depfile D]
  idlgen.py --registry NAME --out-h H --out-cc CC --include-as NAME
            [--base-header NAME] --search DIR... FILES...
  idlgen.py --check [--import F ...] DEFS...
"""
import argparse
import glob
import os
import re
import sys

SCALARS = {"u8": (1, False), "u16": (2, False), "u32": (4, False), "u64": (8, False),
           "i8": (1, True), "i16": (2, True), "i32": (4, True), "i64": (8, True)}
CTYPE = {(1, False): "uint8_t", (2, False): "uint16_t", (4, False): "uint32_t",
         (8, False): "uint64_t", (1, True): "int8_t", (2, True): "int16_t",
         (4, True): "int32_t", (8, True): "int64_t"}
FIELD_FLAGS = {"flex": "IDL_F_FLEX", "af": "IDL_F_AF", "af_lo8": "IDL_F_AF_LO8",
               "partial": "IDL_F_PARTIAL", "enum": "IDL_F_FLEX", "nopad": "IDL_F_NOPAD",
               "whole": "IDL_F_WHOLE", "cut_none": "IDL_F_CUT_NONE", "len16": "IDL_F_LEN16"}
FORM_ENUM = {"inline": "IDL_M_INLINE", "pointer": "IDL_M_POINTER", "scalar32": "IDL_M_SCALAR32",
             "scalar16": "IDL_M_SCALAR16"}


class IdlError(Exception):
    pass


def align(n, a):
    return (n + a - 1) // a * a


# ---- dialects -------------------------------------------------------------------------------

class Dialect:
    def __init__(self, name, tlv, hdr, count_tags=False, u64_align=4, max_value=0xFFFFFFFF):
        self.name, self.tlv, self.hdr = name, tlv, hdr  # hdr: bytes of a whole item header
        self.count_tags, self.u64_align, self.max_value = count_tags, u64_align, max_value
        self.c = f"&idl_dialect_{name}"


DIALECTS = {d.name: d for d in (
    Dialect("tlv32", True, 8), Dialect("idr", False, 0),
    Dialect("tlv16", True, 4, count_tags=True, max_value=0xFFFF), Dialect("tlv32n", True, 8),
    Dialect("blob", False, 0, u64_align=8))}
FX_TLV, FX_IDR = DIALECTS["tlv32"], DIALECTS["idr"]  # the generated encoders' dialects
# the dialect sets a type may have: the envelope families, or one payload dialect
DIALECT_SETS = [{"tlv32", "idr"}, {"tlv32"}, {"idr"}, {"tlv16"}, {"tlv32n"}, {"blob"}]

# ---- the kind table -------------------------------------------------------------------------
# One row per field kind: its engine enum, the dialects that carry it, whether it
# names a type (sub), a count word, how its mask ends a segment (nested mask,
# element masks, element-mask pointer or unused slot), whether it owns blocks,
# and its contribution to the positional and TLV sizes of a zeroed record.

FIXED = "fixed"  # positional: aligned scalar-like value


class Kind:
    def __init__(self, enum, dialects, decl, sub=False, count=False, mask=None, owns=False,
                 pos=None, tlv=None):
        self.enum, self.dialects, self.decl, self.sub, self.count = enum, dialects, decl, sub, count
        self.mask, self.owns, self.pos, self.tlv = mask, owns, pos, tlv


def _scalar(f, c):
    return f"{CTYPE[(f.width, f.signed)]} {f.name};"


def _counted(elem, stars="*"):  # a pointer and its count word (a u16 for len16)
    return lambda f, c: (f"{elem(f, c)} {stars}{f.name};\n"
                         f"  {'uint16_t' if 'len16' in f.flags else 'uint32_t'} {f.count};")


_uint = lambda f, c: CTYPE[(f.width, False)]  # noqa: E731


ENV = {"tlv32", "idr"}
PAY = {"tlv16", "tlv32n"}
KINDS = {
    "scalar": Kind("IDL_K_SCALAR", ENV | PAY | {"blob"}, _scalar, pos=FIXED,
                   tlv=lambda f, h: h + align(f.width, 4)),
    "array": Kind("IDL_K_ARRAY", ENV | PAY | {"blob"}, lambda f, c: f"{_uint(f, c)} {f.name}[{f.n}];",
                  pos=FIXED, tlv=lambda f, h: h + align(f.width * f.n, 4)),
    "bits": Kind("IDL_K_BITS", ENV, None, pos=FIXED, tlv=lambda f, h: h + align(f.width, 4)),
    "string": Kind("IDL_K_STRING", ENV | PAY, _counted(lambda f, c: "uint8_t"), count=True,
                   owns=True, pos=lambda f, d: 4, tlv=lambda f, h: h),
    "packed": Kind("IDL_K_PACKED", ENV | PAY, _counted(_uint), count=True, owns=True,
                   pos=lambda f, d: 4, tlv=lambda f, h: h),
    "useq": Kind("IDL_K_USEQ", ENV, _counted(_uint), count=True, owns=True, mask="emask",
                 pos=lambda f, d: 4, tlv=lambda f, h: 0),
    # a one-field record (the scalar under inner tag 1) with no functions of its
    # own: bare in memory, one mask word, padded to a word in IDR
    # an optional scalar held by pointer: TLV only when set, positional always
    # (allocated on decode)
    "opt": Kind("IDL_K_OPT", ENV, lambda f, c: f"{_uint(f, c)} *{f.name};", owns=True, pos=FIXED,
                tlv=lambda f, h: 0),
    # a presence marker: an item of length 0 under its mask bit, nothing in
    # memory, no positional bytes
    "empty": Kind("IDL_K_EMPTY", ENV, None, tlv=lambda f, h: h),
    "wrap": Kind("IDL_K_WRAP", ENV, lambda f, c: f"{_uint(f, c)} {f.name};", mask="word",
                 pos=lambda f, d: 4, tlv=lambda f, h: 2 * h + 4),
    "rec": Kind("IDL_K_REC", ENV | PAY, lambda f, c: f"{c} {f.name};", sub=True, mask="nested",
                pos=lambda f, d: f.sub.lay.idr_size, tlv=lambda f, h: h + f.sub.lay.tlv_full),
    "union": Kind("IDL_K_UNION", ENV, lambda f, c: f"{c} {f.name};", sub=True, mask="nested",
                  pos=lambda f, d: f.sub.lay.idr_size, tlv=lambda f, h: h + f.sub.lay.tlv_full),
    "ptr": Kind("IDL_K_PTR", ENV, lambda f, c: f"{c} *{f.name};", sub=True, mask="nested",
                owns=True, pos=lambda f, d: f.sub.lay.idr_size, tlv=lambda f, h: 0),
    "recarr": Kind("IDL_K_RECARR", ENV | PAY, lambda f, c: f"{c} {f.name}[{f.n}];", sub=True,
                   mask="elements", pos=lambda f, d: f.n * f.sub.lay.idr_size,
                   tlv=lambda f, h: f.n * (h + f.sub.lay.tlv_full)),
    "seq": Kind("IDL_K_SEQ", ENV | PAY, _counted(lambda f, c: c), sub=True, count=True,
                mask="emask", owns=True, pos=lambda f, d: 4, tlv=lambda f, h: 0),
    "pseq": Kind("IDL_K_PSEQ", ENV, _counted(lambda f, c: c, "**"), sub=True, count=True,
                 mask="emask", owns=True, pos=lambda f, d: 4, tlv=lambda f, h: 0),
    "blob": Kind("IDL_K_BLOB", PAY, lambda f, c: f"{c} {f.name};", sub=True, mask="slot",
                 tlv=lambda f, h: h + f.sub.lay.idr_size),
    "blobarr": Kind("IDL_K_BLOBARR", PAY, lambda f, c: f"{c} {f.name}[{f.n}];", sub=True,
                    mask="slots", tlv=lambda f, h: h + f.n * f.sub.lay.idr_size),
}
INLINE_SUB = {"rec", "recarr", "union", "ptr", "blob", "blobarr"}  # the sub's mask or record inline


# ---- parse ----------------------------------------------------------------------------------

class Field:
    def __init__(self, owner, line, where):
        self.owner, self.where = owner, where
        toks = line.split()
        if len(toks) < 2:
            raise IdlError(f"{where}: field needs a name and a kind")
        self.name = toks[0]
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", self.name):
            raise IdlError(f"{where}: bad field name {self.name!r}")
        kind, rest = toks[1], toks[2:]
        self.sub_name, self.sub = None, None
        self.n = self.width = self.bits = 0
        self.signed = False
        if kind in SCALARS:
            self.kind = "scalar"
            self.width, self.signed = SCALARS[kind]
        elif re.fullmatch(r"(u8|u16|u32|u64|bytes)\[\d+\]", kind):
            base, n = kind[:-1].split("[")
            self.kind = "array"
            self.width = 1 if base == "bytes" else SCALARS[base][0]
            self.n = int(n)
        elif re.fullmatch(r"bits\d+/u(8|16|32)", kind):
            b, w = kind[4:].split("/u")
            self.kind, self.bits, self.width = "bits", int(b), int(w) // 8
            if not 1 <= self.bits <= 32 or self.bits > self.width * 8:
                raise IdlError(f"{where}: bit-field of {self.bits} bits in a u{w} carrier")
        elif kind in ("string", "empty"):
            self.kind = kind
        elif kind in ("rec", "ptr", "seq", "pseq", "union", "blob"):
            if not rest:
                raise IdlError(f"{where}: {kind} needs a type")
            sub = rest.pop(0)
            m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)(?:\[(\d+)\])?", sub)
            if not m or (m.group(2) and kind not in ("rec", "blob")):
                raise IdlError(f"{where}: bad type reference {sub!r}")
            self.sub_name = m.group(1)
            if m.group(2):
                self.kind = "recarr" if kind == "rec" else "blobarr"
                self.n = int(m.group(2))
                if self.n == 0:
                    raise IdlError(f"{where}: empty record array")
            else:
                self.kind = kind
        elif kind in ("useq", "packed", "wrap", "opt"):
            if not rest or rest[0] not in ("u8", "u16", "u32", "u64"):
                raise IdlError(f"{where}: {kind} needs an element width u8..u64")
            self.kind = kind
            self.width = SCALARS[rest.pop(0)][0]
            if kind == "wrap" and self.width not in (2, 4):
                raise IdlError(f"{where}: wrap wants u16 or u32")
        else:
            raise IdlError(f"{where}: unknown field kind {kind!r}")
        self.tag = self.count = self.idr_at = self.mask_at = None
        self.ctag = 0
        self.flags = set()
        for t in rest:
            if t.startswith("tag="):
                self.tag = int(t[4:], 0)
            elif t.startswith("ctag="):
                self.ctag = int(t[5:], 0)
            elif t.startswith("count=") or t.startswith("len="):
                self.count = t.split("=", 1)[1]
            elif t.startswith("idr@"):
                self.idr_at = int(t[4:], 0)
            elif t.startswith("mask="):
                m = re.fullmatch(r"M(\d+)\.(\d+)", t[5:])
                if not m:
                    raise IdlError(f"{where}: mask= wants Mk.b")
                self.mask_at = (int(m.group(1)), int(m.group(2)))
            elif t in FIELD_FLAGS:
                self.flags.add(t)
            else:
                raise IdlError(f"{where}: unknown field option {t!r}")
        if self.tag is None and "blob" not in owner.dialects:
            raise IdlError(f"{where}: field {self.name} has no tag=")
        if self.tag is not None and "blob" in owner.dialects:
            raise IdlError(f"{where}: a blob's fields have no tags")
        if self.tag is not None and not 0 <= self.tag <= 0xFFFFFFFF:
            raise IdlError(f"{where}: tag out of range")
        kd = KINDS[self.kind]
        if kd.count and not self.count:
            raise IdlError(f"{where}: {self.kind} needs count= (or len=) naming its count word")
        if not kd.count and self.count:
            raise IdlError(f"{where}: count= only applies to strings and sequences")
        if self.ctag and not kd.count:
            raise IdlError(f"{where}: ctag= only applies to strings and sequences")
        if "partial" in self.flags and (self.kind != "array" or self.width == 1):
            raise IdlError(f"{where}: partial applies to fixed arrays of elements wider than a byte")
        if "nopad" in self.flags:
            raise IdlError(f"{where}: nopad is not a field option (see the type's nopad_last)")
        if "whole" in self.flags and self.kind not in ("seq", "pseq"):
            raise IdlError(f"{where}: whole applies to record sequences only")
        if "cut_none" in self.flags and self.kind != "seq":
            raise IdlError(f"{where}: cut_none applies to sequences of unions")
        if "len16" in self.flags and (self.kind != "string" or owner.dialects != {"tlv16"}):
            raise IdlError(f"{where}: len16 applies to byte strings of TLV16 types")
        if self.flags - {"partial", "whole", "cut_none", "len16"} and self.kind != "scalar":
            raise IdlError(f"{where}: flex/af apply to scalars only (enum too)")
        if "enum" in self.flags and (self.width != 4 or self.signed or len(self.flags) > 1):
            raise IdlError(f"{where}: enum wants a plain u32")
        if "af" in self.flags and self.width not in (1, 2, 4):
            raise IdlError(f"{where}: af wants a u8, u16 or u32 field")
        if "af_lo8" in self.flags and self.width != 2:
            raise IdlError(f"{where}: af_lo8 wants a u16 field")


class Type:
    is_union = False

    def __init__(self, name, attrs, where, file):
        self.name, self.where, self.file = name, where, file
        self.fields, self.expect = [], {}
        self.packed = self.whole = self.nopad_last = self.noalloc = self.internal = False
        self.lead = 0
        self.cname, self.codec = name, None
        self.dialects = {"tlv32", "idr"}
        for a in attrs:
            if a == "packed":
                self.packed = True
            elif a == "whole":
                self.whole = True
            elif a == "nopad_last":
                # the TLV encoding ends with its last byte string, unpadded
                self.nopad_last = True
            elif a == "internal":
                # coded only where it occurs: a descriptor, no exported functions
                self.internal = True
            elif a == "noalloc":
                # the exported decoders take no allocator (the type owns nothing)
                self.noalloc = True
            elif a.startswith("leading_words="):
                # u32 words that open the record in memory and no codec carries
                if not re.fullmatch(r"[1-8]", a[14:]):
                    raise IdlError(f"{where}: leading_words= wants 1 to 8")
                self.lead = int(a[14:])
            elif a.startswith("cname="):
                self.cname = a[6:]
            elif a.startswith("codec="):
                # hand-written functions code the type; its wire forms are those of its first field
                self.codec = a[6:]
                if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", self.codec):
                    raise IdlError(f"{where}: bad codec name {self.codec!r}")
            elif a.startswith("dialects="):
                self.dialects = set(a[9:].split(","))
                bad = self.dialects - set(DIALECTS)
                if bad:
                    raise IdlError(f"{where}: dialect(s) {sorted(bad)} not implemented by the engine")
                if self.dialects not in DIALECT_SETS:
                    raise IdlError(f"{where}: dialects {sorted(self.dialects)} do not go together")
            else:
                raise IdlError(f"{where}: unknown type attribute {a!r}")
        if self.whole and self.dialects != {"blob"}:
            raise IdlError(f"{where}: whole applies to blobs")
        if self.lead and not self.dialects <= PAY:
            raise IdlError(f"{where}: leading_words applies to the payload TLV dialects")

    @property
    def tlv(self):
        return next((DIALECTS[d] for d in sorted(self.dialects) if DIALECTS[d].tlv), None)

    @property
    def pos(self):
        return next((DIALECTS[d] for d in sorted(self.dialects) if not DIALECTS[d].tlv), None)


class Member:
    def __init__(self, discs, type_name, form, as_name):
        self.discs, self.type_name, self.as_name = discs, type_name, as_name
        self.form = form  # inline, pointer, scalar32, scalar16; None: no member (yet)
        self.stated = form  # the form as described, kept when the member type is absent
        self.sub = None


class Union(Type):
    is_union = True

    def __init__(self, name, attrs, where, file):
        self.disc, self.magic, self.storage, self.reserve, self.store = None, None, "u", 0, 0
        rest = []
        for a in attrs:
            if a.startswith("disc="):
                self.disc = a[5:]
            elif a.startswith("mask_reserve="):
                # mask words held for the masks of members not built yet
                if not re.fullmatch(r"\d+", a[13:]) or not 0 < int(a[13:]) <= 4096:
                    raise IdlError(f"{where}: mask_reserve= wants a word count")
                self.reserve = int(a[13:])
            elif a.startswith("storage_reserve="):
                # bytes of member storage for in-memory forms of members not built yet
                if not re.fullmatch(r"\d+", a[16:]) or not 0 < int(a[16:]) <= 65536:
                    raise IdlError(f"{where}: storage_reserve= wants a byte count")
                self.store = int(a[16:])
            elif a.startswith("storage="):
                self.storage = a[8:]
                if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", self.storage):
                    raise IdlError(f"{where}: bad storage name {self.storage!r}")
            elif a.startswith("magic="):
                m = re.fullmatch(r"(0x[0-9a-fA-F]+|\d+)/(0x[0-9a-fA-F]+|\d+)", a[6:])
                if not m:
                    raise IdlError(f"{where}: magic= wants TLV/IDR, e.g. magic=0x5011/0x5022")
                self.magic = (int(m.group(1), 0), int(m.group(2), 0))
                if 0 in self.magic:
                    raise IdlError(f"{where}: a magic of 0 is the plain union header")
            else:
                rest.append(a)
        super().__init__(name, rest, where, file)
        if self.packed or self.nopad_last or self.noalloc or self.lead:
            raise IdlError(f"{where}: a union takes none of packed, nopad_last, noalloc, leading_words")
        if not self.disc:
            raise IdlError(f"{where}: union needs disc=FIELD")
        if not self.dialects <= ENV:
            raise IdlError(f"{where}: unions exist in the envelope dialects only")
        self.members = []


def parse_discs(s, where):
    out = []
    for part in s.split(","):
        if "-" in part[1:]:
            a, b = part.split("-", 1) if not part.startswith("-") else (part, part)
            a, b = int(a, 0), int(b, 0)
            if b < a or b - a > 100000:
                raise IdlError(f"{where}: bad range {part}")
            out.extend(range(a, b + 1))
        else:
            out.append(int(part, 0))
    return out


EXPECT_KEYS = {"idr_size", "tlv_full", "tlv_tags", "mask_members"}
# unions: rows of the table and their forms as described (absent members included)
UNION_EXPECT_KEYS = {"rows", "inline", "pointer", "scalar", "member_types"}


class Model:
    def __init__(self):
        self.types, self.order = {}, []
        self.absent = {}  # name -> file


def parse_file(model, path):
    with open(path) as fh:
        lines = fh.readlines()
    cur = None
    for i, raw in enumerate(lines, 1):
        where = f"{path}:{i}"
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        toks = line.split()
        if cur is None:
            if toks[0] in ("type", "union"):
                if len(toks) < 2:
                    raise IdlError(f"{where}: {toks[0]} needs a name")
                name = toks[1]
                if name in model.types or name in model.absent:
                    raise IdlError(f"{where}: {name} defined twice")
                cur = (Type if toks[0] == "type" else Union)(name, toks[2:], where, path)
            elif toks[0] == "absent":
                if len(toks) != 2:
                    raise IdlError(f"{where}: absent takes one name per line")
                model.absent[toks[1]] = path
            else:
                raise IdlError(f"{where}: unknown keyword {toks[0]!r}")
            continue
        if toks[0] == "end":
            model.types[cur.name] = cur
            model.order.append(cur)
            cur = None
        elif toks[0] == "expect":
            for kv in toks[1:]:
                if "=" not in kv:
                    raise IdlError(f"{where}: expect wants key=value")
                k, v = kv.split("=", 1)
                if k not in EXPECT_KEYS | (UNION_EXPECT_KEYS if cur.is_union else set()):
                    raise IdlError(f"{where}: unknown expect key {k!r}")
                cur.expect[k] = (v, where)
        elif cur.is_union:
            if len(toks) < 2:
                raise IdlError(f"{where}: union row needs discriminants and a member")
            discs = parse_discs(toks[0], where)
            mt, form, as_name = toks[1], "inline", None
            for t in toks[2:]:
                if t in ("inline", "pointer"):
                    form = t
                elif t.startswith("as="):
                    as_name = t[3:]
                else:
                    raise IdlError(f"{where}: unknown member option {t!r}")
            if mt in ("scalar32", "scalar16"):
                form = mt
            elif mt == "-":
                form = None
            cur.members.append(Member(discs, mt, form, as_name))
        else:
            cur.fields.append(Field(cur, line, where))
    if cur is not None:
        raise IdlError(f"{cur.where}: missing end")


def parse(paths):
    model = Model()
    for p in paths:
        parse_file(model, p)
    for n in model.absent:
        if n in model.types:
            raise IdlError(f"{n} is both absent and defined")
    return model


# ---- resolve --------------------------------------------------------------------------------

def resolve_union(t, model):
    seen = set()
    for m in t.members:
        if m.form in ("inline", "pointer"):
            if m.type_name in model.absent:
                m.form = None  # not built yet: treated as unknown
            elif m.type_name not in model.types:
                raise IdlError(f"{t.where}: union member {m.type_name} is not defined")
            else:
                m.sub = model.types[m.type_name]
                if m.sub.is_union:
                    raise IdlError(f"{t.where}: a union member cannot be a union")
                if not t.dialects <= m.sub.dialects:
                    raise IdlError(f"{t.where}: member {m.type_name} lacks dialect(s) "
                                   f"{sorted(t.dialects - m.sub.dialects)}")
        if t.magic and m.stated not in ("pointer", None):
            raise IdlError(f"{t.where}: an envelope (magic=) holds its bodies by pointer")
        for d in m.discs:
            if d in seen:
                raise IdlError(f"{t.where}: discriminant {d} listed twice")
            if not 0 <= d <= 0xFFFFFFFE:
                raise IdlError(f"{t.where}: discriminant {d} out of range")
            seen.add(d)


def resolve_record(t, model):
    if not t.fields:
        raise IdlError(f"{t.where}: type {t.name} has no fields")
    names, tags, counts = set(), {}, set()
    for f in t.fields:
        kd = KINDS[f.kind]
        bad = t.dialects - kd.dialects
        if bad:
            raise IdlError(f"{f.where}: {f.kind} has no form in dialect(s) {sorted(bad)}")
        if f.flags & {"af", "af_lo8"} and not t.dialects <= ENV:
            raise IdlError(f"{f.where}: af applies to the envelope dialects")
        if "enum" in f.flags and not t.dialects <= PAY:
            raise IdlError(f"{f.where}: enum applies to the payload dialects (flex elsewhere)")
        if f.name in names:
            raise IdlError(f"{f.where}: field {f.name} twice")
        names.add(f.name)
        for tag, what in ((f.tag, "tag"), (f.ctag, "count tag")):
            if tag is None or (what == "count tag" and not tag):
                continue
            if tag in tags:
                raise IdlError(f"{f.where}: tag {tag} twice in {t.name}")
            tags[tag] = f
        if t.tlv and t.tlv.name in PAY and f.tag == 0:
            raise IdlError(f"{f.where}: tag 0 is never used in {t.tlv.name}")
        if t.tlv and f.tag is not None and f.tag > (0xFFFF if t.tlv.name == "tlv16" else 0xFFFFFFFF):
            raise IdlError(f"{f.where}: tag {f.tag} does not fit a {t.tlv.name} header")
        if f.ctag and not (t.tlv and t.tlv.count_tags):
            raise IdlError(f"{f.where}: count tags exist in tlv16 only")
        if f.count:
            if f.count in counts or f.count in names:
                raise IdlError(f"{f.where}: count word {f.count} clashes")
            counts.add(f.count)
        if f.sub_name:
            if f.sub_name in model.absent:
                raise IdlError(f"{f.where}: {f.sub_name} is not built yet; only union members may be absent")
            if f.sub_name not in model.types:
                raise IdlError(f"{f.where}: unknown type {f.sub_name}")
            f.sub = model.types[f.sub_name]
            if "cut_none" in f.flags and not f.sub.is_union:
                raise IdlError(f"{f.where}: cut_none applies to sequences of unions")
            if f.kind == "union" and not f.sub.is_union:
                raise IdlError(f"{f.where}: {f.sub_name} is not a union")
            if f.kind in ("rec", "ptr", "recarr", "blob", "blobarr") and f.sub.is_union:
                raise IdlError(f"{f.where}: {f.sub_name} is a union: use 'union' (or seq/pseq of it)")
            if f.kind in ("blob", "blobarr"):
                if f.sub.dialects != {"blob"}:
                    raise IdlError(f"{f.where}: {f.sub_name} is not a blob")
            elif not t.dialects <= f.sub.dialects:
                raise IdlError(f"{f.where}: {f.sub_name} lacks dialect(s) "
                               f"{sorted(t.dialects - f.sub.dialects)}")
    for c in counts:
        if c in names:
            raise IdlError(f"{t.where}: count word {c} clashes with a field")
    if t.nopad_last:
        if not t.tlv or t.fields[-1].kind != "string":
            raise IdlError(f"{t.where}: nopad_last wants a TLV type whose last field is a string")
        t.fields[-1].flags.add("nopad")


def inline_subs(t):
    """Types whose record or mask a type holds inline (what C must define first)."""
    if t.is_union:
        return [m.sub for m in t.members if m.form == "inline"]
    return [f.sub for f in t.fields if f.kind in INLINE_SUB]


def resolve(model):
    for t in model.order:
        (resolve_union if t.is_union else resolve_record)(t, model)
    # inline nesting (records, unions, and the inline masks of record pointers)
    # cannot reach itself in C
    state = {}

    def visit(t, stack):
        if state.get(t.name) == 2:
            return
        if state.get(t.name) == 1:
            raise IdlError(f"{t.where}: {t.name} contains itself: {' -> '.join(stack)}")
        state[t.name] = 1
        for s in inline_subs(t):
            visit(s, stack + [s.name])
        state[t.name] = 2

    for t in model.order:
        visit(t, [t.name])


# ---- layout ---------------------------------------------------------------------------------

class Layout:
    pass


def member_for(u, disc):
    for m in u.members:
        if disc in m.discs and m.form:
            return m
    return None


def owns(t, memo):
    if t.name in memo:
        return memo[t.name]
    memo[t.name] = False  # a cycle goes through a sequence, which owns anyway
    if t.is_union:
        r = any(m.form == "pointer" or (m.form == "inline" and owns(m.sub, memo)) for m in t.members)
    else:
        r = any(KINDS[f.kind].owns or (f.kind in ("rec", "recarr", "union") and owns(f.sub, memo))
                for f in t.fields)
    memo[t.name] = r
    return r


def layout(t, memo_owns):
    """Computes everything the checks and the emission need, once per type."""
    if hasattr(t, "lay"):
        return t.lay
    L = t.lay = Layout()
    for s in inline_subs(t):
        layout(s, memo_owns)
    L.owns = owns(t, memo_owns)
    pos = t.pos or DIALECTS["idr"]
    hdr = (t.tlv or DIALECTS["tlv32"]).hdr
    if t.is_union:
        m = member_for(t, 0)
        L.idr_size = 12 + (m.sub.lay.idr_size if m and m.form == "inline" else
                           4 if m and m.form in ("scalar32", "scalar16") else 0)
        L.tlv_full = 12 + (m.sub.lay.tlv_full if m and m.form == "inline" else
                           12 if m and m.form in ("scalar32", "scalar16") else 0)
        n = 0
        for m in t.members:
            if m.form == "inline":
                n = max(n, m.sub.lay.mask_members)
            elif m.form:
                n = max(n, 1)
        L.mask_members = max(n, 1, t.reserve)
        L.idr_min = 12  # any discriminant without a member
        return L
    # positional offsets with every variable part empty
    off, L.offs = 0, {}
    for f in t.fields:
        kd = KINDS[f.kind]
        if kd.pos == FIXED:
            a = pos.u64_align if f.width == 8 else min(f.width, 4)
            off = align(off, a)
            L.offs[f.name] = off
            off += f.width * (f.n if f.kind == "array" else 1)
        elif kd.pos:
            off = align(off, 4)
            L.offs[f.name] = off
            off += kd.pos(f, pos)
    L.idr_size = align(off, 4)
    # the least positional form: nested unions at a discriminant without a member
    off = 0
    for f in t.fields:
        kd = KINDS[f.kind]
        sub_min = getattr(getattr(f.sub, "lay", None), "idr_min", None) if f.sub else None
        if kd.pos == FIXED:
            off = align(off, pos.u64_align if f.width == 8 else min(f.width, 4))
            off += f.width * (f.n if f.kind == "array" else 1)
        elif kd.pos:
            off = align(off, 4)
            if f.kind in ("rec", "union", "ptr") and sub_min is not None:
                off += sub_min
            elif f.kind == "recarr" and sub_min is not None:
                off += f.n * sub_min
            else:
                off += kd.pos(f, pos)
    L.idr_min = align(off, 4)
    L.tlv_full = sum(KINDS[f.kind].tlv(f, hdr) for f in t.fields)
    if t.codec:
        if not t.fields or not t.fields[0].sub:
            raise IdlError(f"{t.where}: a codec= type leads with the field whose forms it has")
        L.idr_size, L.tlv_full = t.fields[0].sub.lay.idr_size, t.fields[0].sub.lay.tlv_full
        L.idr_min = t.fields[0].sub.lay.idr_min
    # mask: segments of bits, each ending with a field whose mask, element
    # masks, element-mask pointer or slot follows it
    L.pos, k, bit, open_word = {}, 0, 0, False
    for f in t.fields:
        if not open_word:
            open_word, bit = True, 0
        L.pos[f.name] = (k, bit)
        bit += 1
        mk = KINDS[f.kind].mask
        nested = {"nested": lambda: f.sub.lay.mask_members,
                  "elements": lambda: f.n * f.sub.lay.mask_members,
                  "emask": lambda: 1, "word": lambda: 1, "slot": lambda: 1, "slots": lambda: f.n,
                  None: lambda: 0}[mk]()
        if nested or bit == 32:
            k += 1 + nested
            open_word = False
    L.mask_members = k + (1 if open_word else 0)
    # bit runs: consecutive bit-fields share one byte array
    L.bitruns, run = [], None
    L.bitrun = {}
    for f in t.fields:
        if f.kind != "bits":
            run = None
            continue
        if run is None:
            run = [f"bits{len(L.bitruns)}_", 0]
            L.bitruns.append(run)
        L.bitrun[f.name] = (run[0], run[1])
        run[1] += f.bits
    L.image = image_of(t, t.pos)
    if t.noalloc and L.owns:
        raise IdlError(f"{t.where}: noalloc: {t.name} owns blocks, its decoders need an allocator")
    return L


def image_of(t, pos):
    """A record whose IDR encoding is its host memory with the padding zeroed:
    fixed fields only, every one at its natural host offset, the host size the
    IDR size. Returns (padding ranges, records nested inside) or None; the
    generated unit asserts the offsets and the size at build time."""
    if t.is_union or t.packed or pos is not DIALECTS["idr"]:
        return None
    off, top, pads, nest = 0, 1, [], 0
    for f in t.fields:
        if f.kind in ("scalar", "array"):
            a, size, inner = f.width, f.width * (f.n if f.kind == "array" else 1), []
        elif f.kind in ("rec", "recarr") and f.sub.lay.image:
            sub = f.sub.lay
            a, n = sub.image_align, (f.n if f.kind == "recarr" else 1)
            size = n * sub.idr_size
            inner = [(k * sub.idr_size + o, ln) for k in range(n) for o, ln in sub.image[0]]
            nest = max(nest, sub.image[1] + 1)
        else:
            return None
        host = align(off, a)
        if host != t.lay.offs[f.name]:
            return None
        if host > off:
            pads.append((off, host - off))
        pads += [(host + o, ln) for o, ln in inner]
        off, top = host + size, max(top, a)
    if align(off, top) != t.lay.idr_size:
        return None
    if t.lay.idr_size > off:
        pads.append((off, t.lay.idr_size - off))
    merged = []
    for o, ln in pads:
        if merged and merged[-1][0] + merged[-1][1] == o:
            merged[-1] = (merged[-1][0], merged[-1][1] + ln)
        else:
            merged.append((o, ln))
    t.lay.image_align = top
    return merged, nest


MOVES_MAX = 64  # moves of one run: a longer record array keeps its own fast path


def host_at(f, base):
    """A field's place in its record as a C expression (`base` leads a nested
    record's); a bit-field's is its bit offset."""
    c, lead = f.owner.cname, f"{base} + " if base else ""
    if f.kind == "bits":
        run, boff = f.owner.lay.bitrun[f.name]
        return f"({lead}offsetof({c}, {run})) * 8 + {boff}"
    return f"{lead}offsetof({c}, {f.name})"


def pos_fixed(f, pos, base):
    """A field whose positional bytes have one size wherever it stands, as
    (alignment, size, records nested inside, moves); None for anything else.
    A move is (host offset expression, wire offset, width, elements, bits):
    `bits` nonzero makes the host offset a bit offset."""
    host = host_at(f, base)
    if f.kind in ("scalar", "array"):
        n = f.n if f.kind == "array" else 1
        a = pos.u64_align if f.width == 8 else min(f.width, 4)
        return a, f.width * n, 0, [(host, 0, f.width, n, 0)]
    if f.kind == "bits":
        return min(f.width, 4), f.width, 0, [(host, 0, f.width, 1, f.bits)]
    if f.kind == "empty":
        return 1, 0, 0, []
    if f.kind == "wrap":
        return 4, 4, 1, [(host, 0, f.width, 1, 0)]
    if f.kind in ("rec", "recarr") and not f.sub.is_union and not f.sub.codec:
        inner = pos_whole(f.sub, pos)
        if inner is None:
            return None
        nest, size, moves = inner
        n = f.n if f.kind == "recarr" else 1
        if not size or n * len(moves) > MOVES_MAX:  # a record of no bytes fails as it is
            return None
        out = []
        for k in range(n):
            eb = f"{host} + {k} * sizeof({f.sub.cname})" if k else host
            out += [(m[0].replace("@", eb), k * size + m[1]) + m[2:] for m in moves]
        return 4, n * size, nest + 1, out
    return None


def pos_whole(t, pos):
    """(nest, idr size, moves relative to '@') of a record made of fixed fields only."""
    if not hasattr(t.lay, "whole_moves"):
        off, nest, moves, ok = 0, 0, [], True
        for f in t.fields:
            r = pos_fixed(f, pos, "@")
            if r is None:
                ok = False
                break
            a, size, fn, fm = r
            off = align(off, a)
            moves += [(m[0], off + m[1]) + m[2:] for m in fm]
            off, nest = off + size, max(nest, fn)
        t.lay.whole_moves = (nest, t.lay.idr_size, moves) if ok else None
    return t.lay.whole_moves


def pos_runs(t):
    """Runs of consecutive fixed fields of a positional record, each laid out
    from a start aligned to its widest field: (first, count, first field's
    alignment, widest alignment, size, nest, moves). The engine codes a run in
    one step when its start is so aligned and all of it fits."""
    if t.is_union or t.codec or not t.pos:
        return []
    runs, cur = [], None
    for i, f in enumerate(t.fields + [None]):
        r = pos_fixed(f, t.pos, "") if f is not None else None
        if r is None:
            if cur and (cur[1] > 1 or cur[5]):
                runs.append(cur)
            cur = None
            continue
        a, size, nest, moves = r
        if cur is None or len(cur[6]) + len(moves) > MOVES_MAX:
            if cur and (cur[1] > 1 or cur[5]):
                runs.append(cur)
            cur = [i, 0, a, 1, 0, 0, []]
        off = align(cur[4], a)
        cur[6] += [(m[0], off + m[1]) + m[2:] for m in moves]
        cur[1], cur[3], cur[4], cur[5] = cur[1] + 1, max(cur[3], a), off + size, max(cur[5], nest)
    return runs


def tlv_hdr(d, tag, n):
    hw, order = d.hdr // 2, "little" if d.name == "tlv32" else "big"
    return list(tag.to_bytes(hw, order) + n.to_bytes(hw, order))


def tlv_fixed(f, d, base, mbase):
    """A field whose TLV item has one size and one header while every bit of its
    mask (and of the masks inside) is set: (bytes with the headers and zero
    values, moves at their value places, mask needs (offset expression, bits));
    None for anything else. Moves as for pos_fixed, plus the family map (1 af,
    2 af_lo8)."""
    r = tlv_fixed_item(f, d, base, mbase)
    if r is None:
        return None
    img, moves, need, hdrs = r
    return img, moves, need, [0] + hdrs


def tlv_fixed_item(f, d, base, mbase):
    """tlv_fixed without its own header's place: (image, moves, needs, places of
    the headers inside)."""
    c, h = f.owner.cname, d.hdr
    host = host_at(f, base)
    k, bit = f.owner.lay.pos[f.name]
    word = f"offsetof({c}_mask, w{k})"
    need = [(f"{mbase} + {word}" if mbase else word, 1 << bit)]
    if f.kind == "scalar":
        m = 1 if "af" in f.flags else 2 if "af_lo8" in f.flags else 0
        if m and "flex" in f.flags:  # decoded unmapped: left to the walk
            return None
        return tlv_hdr(d, f.tag, f.width) + [0] * align(f.width, 4), [(host, h, f.width, 1, 0, m)], need, []
    if f.kind == "array":
        if f.width * f.n > d.max_value:
            return None
        return (tlv_hdr(d, f.tag, f.width * f.n) + [0] * align(f.width * f.n, 4),
                [(host, h, f.width, f.n, 0)], need, [])
    if f.kind == "bits":
        return tlv_hdr(d, f.tag, f.width) + [0] * align(f.width, 4), [(host, h, f.width, 1, f.bits)], need, []
    if f.kind == "empty":
        return tlv_hdr(d, f.tag, 0), [], need, []
    msub = f"offsetof({c}_mask, {f.name}_mask)"
    msub = f"{mbase} + {msub}" if mbase else msub
    if f.kind == "wrap":
        inner = tlv_hdr(d, 1, f.width) + [0] * 4
        return tlv_hdr(d, f.tag, len(inner)) + inner, [(host, 2 * h, f.width, 1, 0)], \
            need + [(msub, 1)], [h]
    if f.kind == "rec" and not f.sub.is_union and not f.sub.codec and f.sub.fields:
        img, moves, needs, hdrs = [], [], [], []
        for g in f.sub.fields:
            r = tlv_fixed(g, d, host, msub)
            if r is None:
                return None
            moves += [(m[0], len(img) + m[1]) + m[2:] for m in r[1]]
            hdrs += [len(img) + x for x in r[3]]
            img += r[0]
            needs += r[2]
        if len(img) > d.max_value or len(moves) > MOVES_MAX:
            return None
        return tlv_hdr(d, f.tag, len(img)) + img, [(m[0], h + m[1]) + m[2:] for m in moves], \
            need + needs, [h + x for x in hdrs]
    return None


def tlv_nest(f):
    """Records a TLV run's field nests (bounds the decoding depth)."""
    if f.kind == "wrap":
        return 1
    if f.kind == "rec":
        return 1 + max((tlv_nest(g) for g in f.sub.fields), default=0)
    return 0


def tlv_runs(t):
    """Runs of consecutive fields of a TLV record whose items have fixed bytes
    while their mask bits are set: (first, count, image, moves, needs, places
    of the item headers)."""
    if t.is_union or t.codec or not t.tlv:
        return []
    runs, cur = [], None
    for i, f in enumerate(t.fields + [None]):
        r = tlv_fixed(f, t.tlv, "", "") if f is not None else None
        if r is None or (cur and len(cur[3]) + len(r[1]) > MOVES_MAX):
            if cur and cur[1] > 1:
                runs.append(cur)
            cur = None
            if r is None:
                continue
        if cur is None:
            cur = [i, 0, [], [], [], []]
        cur[3] += [(m[0], len(cur[2]) + m[1]) + m[2:] for m in r[1]]
        cur[5] += [len(cur[2]) + x for x in r[3]]
        cur[2] += r[0]
        cur[4] += r[2]
        cur[1] += 1
    for r in runs:  # one need per mask word
        words = {}
        for off, b in r[4]:
            words[off] = words.get(off, 0) | b
        r[4] = list(words.items())
    return runs


# ---- generated encoders ---------------------------------------------------------------------
# Straight-line TLV32 and IDR encoders for a NULL mask (every field): the fixed
# stretches as stores at places known here, the rest field by field; whatever
# does not fit gives IDL_FAST_NOROOM, having written only bytes the table walk
# writes too, and the engine takes the walk. Little-endian hosts only (the
# wire order of both dialects); the descriptor holds NULL elsewhere.

def fx_has(t, d):
    return not t.codec and (t.tlv is d if d.tlv else t.pos is d)


def fx_call(s, d, rec, at, room, unit):
    """Code for the encoding of s at `at`: its size or IDL_FAST_NOROOM."""
    if s.codec:
        return f"idl_fx::codec_{'tlv' if d.tlv else 'idr'}(&idl_type_{s.name}, {rec}, {at}, {room})"
    if s.file == unit:
        return f"fx_{d.name}_{s.name}({rec}, {at}, {room})"
    return f"idl_type_{s.name}.fast_{d.name}({rec}, {at}, {room})"


def fx_stores(size, img, moves, base, at):
    """Stores of a stretch of `size` bytes at `at`: the moves from the record at
    `base`, the bytes of img (item headers, zeros) everywhere else."""
    out, cover = [], [False] * size
    for m in moves:
        for k in range(m[1], m[1] + m[2] * m[3]):
            cover[k] = True
    k = 0
    while k < size:
        if cover[k]:
            k += 1
            continue
        j = k
        while j < size and not cover[j]:
            j += 1
        while k < j:
            w = next(x for x in (8, 4, 2, 1) if j - k >= x)
            v = int.from_bytes(bytes(img[k:k + w]), "little")
            out.append(f"idl_fx::st64({at} + {k}, {v:#x}ull);" if w == 8 else
                       f"idl_fx::st32({at} + {k}, {v:#x}u);" if w == 4 else
                       f"idl_fx::stw({at} + {k}, {w}, {v:#x}u);")
            k += w
    out += [fx_move(m, True, base, at) for m in moves]
    return out


def fx_move(m, enc, rec, wire_at):
    """One move of a copy plan between the record at `rec` and its wire bytes
    at `wire_at`: to the wire when encoding, from it when decoding."""
    host, wire, w, n, bits = m[:5]
    amap = m[5] if len(m) > 5 else 0
    if enc:
        if bits:
            return f"idl_fx::stw({wire_at} + {wire}, {w}, idl_fx::bits_get({rec}, {host}, {bits}));"
        if amap:
            return f"idl_fx::stw({wire_at} + {wire}, {w}, idl_fast_af((uint32_t)idl_fx::uw({rec} + ({host}), {w}), {amap}));"
        return f"memcpy({wire_at} + {wire}, {rec} + ({host}), {w * n});"
    if bits:
        return f"idl_fx::bits_set({rec}, {host}, {bits}, (uint32_t)idl_fx::uw({wire_at} + {wire}, {w}));"
    if amap:
        return f"idl_fx::stw({rec} + ({host}), {w}, idl_fast_af_host(idl_fx::uw({wire_at} + {wire}, {w}), {amap}));"
    return f"memcpy({rec} + ({host}), {wire_at} + {wire}, {w * n});"


def fx_pos_whole(s):
    """Moves (relative to an element) and size of a record of fixed positional fields."""
    if s.is_union or s.codec:
        return None
    r = pos_whole(s, FX_IDR)
    if r is None or not r[1] or len(r[2]) > MOVES_MAX:
        return None
    return r[1], [(m[0].replace("@", "0"),) + tuple(m[1:]) for m in r[2]]


def fx_tlv_whole(s):
    """Image, moves (relative to an element) of a record whose items all have fixed bytes."""
    if s.is_union or s.codec or not s.fields:
        return None
    img, moves = [], []
    for g in s.fields:
        r = tlv_fixed(g, FX_TLV, "", "")
        if r is None:
            return None
        moves += [(m[0], len(img) + m[1]) + tuple(m[2:]) for m in r[1]]
        img += r[0]
    if len(moves) > MOVES_MAX:
        return None
    return img, moves


def fx_count(f, c):
    w = 2 if "len16" in f.flags else 4
    return f"(uint32_t)idl_fx::uw(r + offsetof({c}, {f.count}), {w})"


def fx_idr_record(t, unit):
    c, n, L = t.cname, t.name, t.lay
    out = [f"static uint64_t fx_idr_{n}(const void *rec_, uint8_t *b, uint64_t room) {{",
           "  const uint8_t *r = (const uint8_t *)rec_;"]
    if L.image:
        return out + [f"  if (room < {L.idr_size}u) return idl_fx::kNoRoom;",
                      f"  idl_fast_image(&idl_type_{n}, b, r, 1);", f"  return {L.idr_size}u;", "}"]
    body, so, fields, i = [], 0, t.fields, 0
    fail = "return idl_fx::kNoRoom;"

    def fixed_element(s):  # one element at `e` as stores when its bytes are fixed, else None
        whole = fx_pos_whole(s)
        if not whole:
            return None
        size, moves = whole
        return ([f"    if (room - o < {size}u) {fail}"] +
                ["    " + x for x in fx_stores(size, [0] * size, moves, "e", "b + o")] + [f"    o += {size}u;"])

    def walked(call, ind):  # one value by its encoder or the walk
        return [f"{ind}uint64_t m = {call};", f"{ind}if (m == idl_fx::kNoRoom) {fail}", f"{ind}o += m;"]

    while i < len(fields):
        f = fields[i]
        if pos_fixed(f, FX_IDR, "") is not None:  # a stretch of fixed fields
            blk, j = [], i
            while j < len(fields):
                r = pos_fixed(fields[j], FX_IDR, "")
                if r is None or (so is None and blk and r[0] > blk[0][0]):
                    break  # after a variable part the stretch keeps the first field's alignment
                blk.append(r)
                j += 1
            start = so if so is not None else 0
            off, moves = start, []
            for a, size, _, mv in blk:
                off = align(off, a)
                moves += [(m[0], off - start + m[1]) + tuple(m[2:]) for m in mv]
                off += size
            size = off - start
            if so is not None:
                if size:
                    body.append(f"if (room < {off}u) {fail}")
                    body += fx_stores(size, [0] * size, moves, "r", f"b + {start}")
                so = off
            elif size:
                body.append(f"if (!idl_fx::gap(b, o, {blk[0][0]}, room) || room - o < {size}u) {fail}")
                body += fx_stores(size, [0] * size, moves, "r", "b + o")
                body.append(f"o += {size}u;")
            i = j
            continue
        if so is not None:
            body.append(f"uint64_t o = {so}u;")
            so = None
        fo = f"offsetof({c}, {f.name})"
        s = f.sub
        body.append("{")
        if f.kind in ("string", "packed", "useq"):
            w = f.width if f.kind != "string" else 1
            body += [f"  const uint8_t *p = idl_fx::ptr(r + {fo});",
                     f"  uint64_t v = p ? uint64_t({fx_count(f, c)}) * {w} : 0;",
                     f"  if (!idl_fx::gap(b, o, 4, room) || room - o < 4 + v) {fail}",
                     f"  idl_fx::st32(b + o, (uint32_t)(v / {w}));",
                     "  if (v) memcpy(b + o + 4, p, v);", "  o += 4 + v;"]
        elif f.kind in ("seq", "pseq"):
            stride = "sizeof(void *)" if f.kind == "pseq" else f"sizeof({s.cname})"
            body += [f"  const uint8_t *a = idl_fx::ptr(r + {fo});",
                     f"  uint32_t cnt = a ? {fx_count(f, c)} : 0;",
                     f"  if (!idl_fx::gap(b, o, 4, room) || room - o < 4) {fail}",
                     "  idl_fx::st32(b + o, cnt);", "  o += 4;",
                     "  for (uint32_t k = 0; k < cnt; k++) {"]
            if f.kind == "pseq":
                body.append(f"    const uint8_t *e = idl_fx::ptr(a + uint64_t(k) * {stride});")
            else:
                body.append(f"    const uint8_t *e = a + uint64_t(k) * {stride};")
            fixed = fixed_element(s) if f.kind == "seq" else None
            if fixed:
                body += fixed
            else:
                call = fx_call(s, FX_IDR, "e", "b + o", "room - o", unit)
                if f.kind == "pseq":  # a NULL entry travels as a zeroed record
                    call = f"e ? {call} : idl_fast_walk(&idl_dialect_idr, &idl_type_{s.name}, nullptr, b + o, room - o)"
                body += walked(call, "    ")
            body.append("  }")
        elif f.kind in ("rec", "union", "ptr"):
            if f.kind == "ptr":
                body.append(f"  const uint8_t *p = idl_fx::ptr(r + {fo});")
                call = (f"p ? {fx_call(s, FX_IDR, 'p', 'b + o', 'room - o', unit)} : "
                        f"idl_fast_walk(&idl_dialect_idr, &idl_type_{s.name}, nullptr, b + o, room - o)")
            else:
                call = fx_call(s, FX_IDR, f"r + {fo}", "b + o", "room - o", unit)
            body += [f"  if (!idl_fx::gap(b, o, 4, room)) {fail}"] + walked(call, "  ")
        elif f.kind == "recarr" and s.lay.image:  # records that are their own image: one copy
            size = f.n * s.lay.idr_size
            body += [f"  if (!idl_fx::gap(b, o, 4, room) || room - o < {size}u) {fail}",
                     f"  idl_fast_image(&idl_type_{s.name}, b + o, r + {fo}, {f.n}u);", f"  o += {size}u;"]
        elif f.kind == "recarr":
            body += [f"  if (!idl_fx::gap(b, o, 4, room)) {fail}",
                     f"  for (uint32_t k = 0; k < {f.n}u; k++) {{",
                     f"    const uint8_t *e = r + {fo} + uint64_t(k) * sizeof({s.cname});"]
            body += fixed_element(s) or walked(fx_call(s, FX_IDR, "e", "b + o", "room - o", unit), "    ")
            body.append("  }")
        elif f.kind == "opt":
            a = 4 if f.width >= 4 else f.width
            body += [f"  if (!idl_fx::gap(b, o, {a}, room) || room - o < {f.width}u) {fail}",
                     f"  const uint8_t *p = idl_fx::ptr(r + {fo});",
                     f"  if (p) memcpy(b + o, p, {f.width}); else memset(b + o, 0, {f.width});",
                     f"  o += {f.width}u;"]
        else:
            raise IdlError(f"{f.where}: no generated IDR encoder for {f.kind}")
        body.append("}")
        i += 1
    if so is not None:
        end = align(so, 4)
        if end > so:
            body += [f"if (room < {end}u) {fail}", f"memset(b + {so}, 0, {end - so});"]
        body.append(f"return {end}u;")
    else:
        body += [f"if (!idl_fx::gap(b, o, 4, room)) {fail}", "return o;"]
    return out + ["  " + x for x in body] + ["}"]


def fx_tlv_record(t, unit):
    c, n = t.cname, t.name
    out = [f"static uint64_t fx_tlv32_{n}(const void *rec_, uint8_t *b, uint64_t room) {{",
           "  const uint8_t *r = (const uint8_t *)rec_;"]
    body, so, fields, i = [], 0, t.fields, 0
    fail = "return idl_fx::kNoRoom;"

    def nested(s, rec, tag, ind):  # one item whose value is s's encoding
        return [f"{ind}if (room - o < 8) {fail}",
                f"{ind}uint64_t m = {fx_call(s, FX_TLV, rec, 'b + o + 8', 'room - o - 8', unit)};",
                f"{ind}if (m == idl_fx::kNoRoom) {fail}",
                f"{ind}idl_fx::st32(b + o, {tag}u);", f"{ind}idl_fx::st32(b + o + 4, (uint32_t)m);",
                f"{ind}o += 8 + m;"]

    def element(s, tag, ind):  # one element item from `e`: inline when its bytes are fixed
        whole = fx_tlv_whole(s)
        if not whole:
            return nested(s, "e", tag, ind)
        img, moves = whole
        img = tlv_hdr(FX_TLV, tag, len(img)) + img
        moves = [(m[0], 8 + m[1]) + tuple(m[2:]) for m in moves]
        return ([f"{ind}if (room - o < {len(img)}u) {fail}"] +
                [ind + x for x in fx_stores(len(img), img, moves, "e", "b + o")] + [f"{ind}o += {len(img)}u;"])

    while i < len(fields):
        f = fields[i]
        if tlv_fixed(f, FX_TLV, "", "") is not None:  # a stretch of items of fixed bytes
            img, moves, j = [], [], i
            while j < len(fields):
                r = tlv_fixed(fields[j], FX_TLV, "", "")
                if r is None:
                    break
                moves += [(m[0], len(img) + m[1]) + tuple(m[2:]) for m in r[1]]
                img += r[0]
                j += 1
            if so is not None:
                body.append(f"if (room < {so + len(img)}u) {fail}")
                body += fx_stores(len(img), img, moves, "r", f"b + {so}")
                so += len(img)
            else:
                body.append(f"if (room - o < {len(img)}u) {fail}")
                body += fx_stores(len(img), img, moves, "r", "b + o")
                body.append(f"o += {len(img)}u;")
            i = j
            continue
        if so is not None:
            body.append(f"uint64_t o = {so}u;")
            so = None
        fo = f"offsetof({c}, {f.name})"
        s = f.sub
        body.append("{")
        if f.kind == "scalar":  # a mapped family that decodes flexibly
            amap = 1 if "af" in f.flags else 2 if "af_lo8" in f.flags else 0
            v = f"idl_fx::uw(r + {fo}, {f.width})"
            if amap:
                v = f"idl_fast_af((uint32_t){v}, {amap})"
            pw = align(f.width, 4)
            body += [f"  if (room - o < {8 + pw}u) {fail}", f"  idl_fx::st32(b + o, {f.tag}u);",
                     f"  idl_fx::st32(b + o + 4, {f.width}u);"]
            body += ["  idl_fx::st32(b + o + 8, 0);"] if pw == 4 else []
            body += [f"  idl_fx::stw(b + o + 8, {f.width}, {v});", f"  o += {8 + pw}u;"]
        elif f.kind in ("string", "packed", "array"):
            w = f.width if f.kind != "string" else 1
            nopad = "true" if "nopad" in f.flags else "false"
            if f.kind == "array":
                body.append(f"  if (!idl_fx::item(b, o, room, {f.tag}u, r + {fo}, {f.n * f.width}u, false)) {fail}")
            else:
                body += [f"  const uint8_t *p = idl_fx::ptr(r + {fo});",
                         f"  uint64_t v = p ? uint64_t({fx_count(f, c)}) * {w} : 0;",
                         f"  if (!idl_fx::item(b, o, room, {f.tag}u, p, v, {nopad})) {fail}"]
        elif f.kind == "opt":
            pw = align(f.width, 4)
            body += [f"  const uint8_t *p = idl_fx::ptr(r + {fo});", "  if (p) {",
                     f"    if (room - o < {8 + pw}u) {fail}", f"    idl_fx::st32(b + o, {f.tag}u);",
                     f"    idl_fx::st32(b + o + 4, {f.width}u);"]
            body += ["    idl_fx::st32(b + o + 8, 0);"] if pw == 4 else []
            body += [f"    memcpy(b + o + 8, p, {f.width});", f"    o += {8 + pw}u;", "  }"]
        elif f.kind in ("rec", "union"):
            body += nested(s, f"r + {fo}", f.tag, "  ")
            body.append(f"  if (!idl_fx::gap(b, o, 4, room)) {fail}")
        elif f.kind == "ptr":
            body += [f"  const uint8_t *p = idl_fx::ptr(r + {fo});", "  if (p) {"]
            body += nested(s, "p", f.tag, "    ")
            body += [f"    if (!idl_fx::gap(b, o, 4, room)) {fail}", "  }"]
        elif f.kind == "recarr":
            body += [f"  for (uint32_t k = 0; k < {f.n}u; k++) {{",
                     f"    const uint8_t *e = r + {fo} + uint64_t(k) * sizeof({s.cname});"]
            body += element(s, f.tag, "    ")
            body += ["  }", f"  if (!idl_fx::gap(b, o, 4, room)) {fail}"]
        elif f.kind in ("seq", "pseq", "useq"):
            stride = ("sizeof(void *)" if f.kind == "pseq" else f"{f.width}" if f.kind == "useq"
                      else f"sizeof({s.cname})")
            body += [f"  const uint8_t *a = idl_fx::ptr(r + {fo});", "  if (a) {",
                     f"    uint32_t cnt = {fx_count(f, c)};",
                     "    for (uint32_t k = 0; k < cnt; k++) {"]
            if f.kind == "pseq":
                body += [f"      const uint8_t *e = idl_fx::ptr(a + uint64_t(k) * {stride});",
                         "      if (!e) continue;"]
            else:
                body.append(f"      const uint8_t *e = a + uint64_t(k) * {stride};")
            if f.kind == "useq":  # each a one-field record under inner tag 1
                pw = align(f.width, 4)
                img = tlv_hdr(FX_TLV, f.tag, 8 + pw) + tlv_hdr(FX_TLV, 1, f.width) + [0] * pw
                body += [f"      if (room - o < {len(img)}u) {fail}"]
                body += ["      " + x for x in fx_stores(len(img), img, [("0", 16, f.width, 1, 0)], "e", "b + o")]
                body.append(f"      o += {len(img)}u;")
            elif f.kind == "pseq":
                body += nested(s, "e", f.tag, "      ")
            else:
                body += element(s, f.tag, "      ")
            body += ["    }", f"    if (!idl_fx::gap(b, o, 4, room)) {fail}", "  }"]
        else:
            raise IdlError(f"{f.where}: no generated TLV32 encoder for {f.kind}")
        body.append("}")
        i += 1
    body.append(f"return {so}u;" if so is not None else "return o;")
    return out + ["  " + x for x in body] + ["}"]


def fx_union(t, d, unit):
    c, n = t.cname, t.name
    magic = (t.magic[0] if d.tlv else t.magic[1]) if t.magic else 0
    fail = "return idl_fx::kNoRoom;"
    out = [f"static uint64_t fx_{d.name}_{n}(const void *rec_, uint8_t *b, uint64_t room) {{",
           "  const uint8_t *r = (const uint8_t *)rec_;", f"  if (room < 12) {fail}",
           f"  uint32_t disc = idl_fx::u32(r + offsetof({c}, {t.disc}));",
           f"  const uint8_t *s = r + offsetof({c}, {t.storage});", "  (void)s;",
           "  uint64_t l = 0;", "  switch (disc) {"]
    for m in t.members:
        if not m.form:
            continue
        out.append("  " + " ".join(f"case {x}u:" for x in sorted(m.discs)))
        if m.form == "inline":
            out.append(f"    l = {fx_call(m.sub, d, 's', 'b + 12', 'room - 12', unit)};")
        elif m.form == "pointer":
            out += ["    if (const uint8_t *p = idl_fx::ptr(s))",
                    f"      l = {fx_call(m.sub, d, 'p', 'b + 12', 'room - 12', unit)};"]
        else:
            w = 4 if m.form == "scalar32" else 2
            if d.tlv:  # one field under tag 1, padded to a word
                out += [f"    if (room < 24) {fail}", "    idl_fx::st32(b + 12, 1);",
                        f"    idl_fx::st32(b + 16, {w});", "    idl_fx::st32(b + 20, 0);",
                        f"    memcpy(b + 20, s, {w});", "    l = 12;"]
            else:
                out += [f"    if (room < 16) {fail}", "    idl_fx::st32(b + 12, 0);",
                        f"    memcpy(b + 12, s, {w});", "    l = 4;"]
        out.append("    break;")
    out += ["  default:", "    break;", "  }", f"  if (l == idl_fx::kNoRoom) {fail}",
            f"  idl_fx::st32(b, {magic}u);", "  idl_fx::st32(b + 4, l > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)l);",
            "  idl_fx::st32(b + 8, disc);", "  return 12 + l;", "}"]
    return out


def fx_rel_call(s, rec, mask, unit):
    """Code that releases what s at rec holds (s owns blocks)."""
    if s.codec:
        return (f"if (tlv) idl_type_{s.name}.codec->tlv_release({rec}, {mask}, fr, ctx); "
                f"else idl_type_{s.name}.codec->idr_release({rec}, fr, ctx);")
    if s.file == unit:
        return f"fx_rel_{s.name}({rec}, {mask}, fr, ctx, tlv);"
    return f"idl_type_{s.name}.fast_rel({rec}, {mask}, fr, ctx, tlv);"


def fx_release(t, unit):
    """The release of a type that owns blocks, in the walk's order: blocks a
    field holds, then what it points at (a TLV mask's element masks and
    member masks included)."""
    c, n = t.cname, t.name
    out = [f"static void fx_rel_{n}(void *rec_, void *mask_, idl_free_fn fr, void *ctx, int tlv) {{",
           "  uint8_t *r = (uint8_t *)rec_, *mk = (uint8_t *)mask_;", "  (void)r, (void)mk, (void)tlv;"]
    if t.is_union:
        out += [f"  uint8_t *s = r + offsetof({c}, {t.storage});",
                f"  switch (idl_fx::u32(r + offsetof({c}, {t.disc}))) {{"]
        for m in t.members:
            if m.form not in ("inline", "pointer") or not m.sub.lay.owns and m.form == "inline":
                continue
            out.append("  " + " ".join(f"case {x}u:" for x in sorted(m.discs)) + " {")
            if m.form == "inline":
                out.append("    " + fx_rel_call(m.sub, "s", "mk", unit))
            else:
                out += ["    uint8_t *p = idl_fx::wptr(s);", "    if (!p) break;",
                        "    uint8_t *pm = mk ? idl_fx::wptr(mk) : nullptr;"]
                if m.sub.lay.owns:
                    out.append("    " + fx_rel_call(m.sub, "p", "pm", unit))
                out += ["    fr(p, ctx);", "    if (pm) fr(pm, ctx);"]
            out += ["    break;", "  }"]
        out += ["  default:", "    break;", "  }", "}"]
        return out
    for f in t.fields:
        fo = f"offsetof({c}, {f.name})"
        s = f.sub
        _, msub = mask_decl(f)
        sm = f"(mk ? mk + offsetof({c}_mask, {msub}) : nullptr)" if msub else "nullptr"
        if f.kind in ("string", "packed", "opt"):
            out.append(f"  if (uint8_t *p = idl_fx::wptr(r + {fo})) fr(p, ctx);")
        elif f.kind in ("rec", "union") and s.lay.owns:
            out.append("  " + fx_rel_call(s, f"r + {fo}", sm, unit))
        elif f.kind == "ptr":
            out.append(f"  if (uint8_t *p = idl_fx::wptr(r + {fo})) {{")
            if s.lay.owns:
                out.append("    " + fx_rel_call(s, "p", sm, unit))
            out += ["    fr(p, ctx);", "  }"]
        elif f.kind == "recarr" and s.lay.owns:
            out += [f"  for (uint32_t k = 0; k < {f.n}u; k++) {{",
                    f"    uint8_t *em = mk ? mk + offsetof({c}_mask, {msub}) + "
                    f"uint64_t(k) * sizeof({s.cname}_mask) : nullptr;",
                    "    " + fx_rel_call(s, f"r + {fo} + uint64_t(k) * sizeof({s.cname})", "em", unit), "  }"]
        elif f.kind in ("seq", "pseq", "useq"):
            owns = f.kind != "useq" and s.lay.owns
            stride = ("sizeof(void *)" if f.kind == "pseq" else f"{f.width}" if f.kind == "useq"
                      else f"sizeof({s.cname})")
            out += ["  {", f"    uint8_t *a = idl_fx::wptr(r + {fo});",
                    f"    uint8_t *ems = mk ? idl_fx::wptr(mk + offsetof({c}_mask, {msub})) : nullptr;",
                    "    (void)ems;", "    if (a) {"]
            if owns or f.kind == "pseq":
                out += [f"      for (uint32_t k = 0, cnt = {fx_count(f, c)}; k < cnt; k++) {{"]
                if f.kind == "pseq":
                    out += [f"        uint8_t *e = idl_fx::wptr(a + uint64_t(k) * {stride});",
                            "        if (!e) continue;"]
                else:
                    out.append(f"        uint8_t *e = a + uint64_t(k) * {stride};")
                if owns:
                    out += [f"        uint8_t *em = ems ? ems + uint64_t(k) * sizeof({s.cname}_mask) : nullptr;",
                            "        " + fx_rel_call(s, "e", "em", unit)]
                if f.kind == "pseq":
                    out.append("        fr(e, ctx);")
                out.append("      }")
            out += ["      fr(a, ctx);", "    }", "    if (ems) fr(ems, ctx);", "  }"]
    return out + ["}"]


def fx_nest(f):
    """Records an inlined stretch or element of a decoder nests (bounds its depth)."""
    r = pos_fixed(f, FX_IDR, "")
    if r is not None:
        return r[2]
    if f.kind == "recarr" and f.sub.lay.image:
        return 1 + f.sub.lay.image[1]
    if f.kind in ("seq", "recarr") and fx_pos_whole(f.sub):
        return 1 + pos_whole(f.sub, FX_IDR)[0]
    return 0


def fx_idr_decoder(t, unit):
    """The positional decoder: every wire length and offset checked against the
    input as the walk checks it, in the walk's order, with its results; a sub
    value through idl_fast_dec (the engine's entry: depth, then its own
    decoder or the walk). IDL_FAST_WALK when the depth leaves the inlined
    records to the walk."""
    c, n, L = t.cname, t.name, t.lay
    G, out = "IDL_ERR_GARBLED", [
        f"static int32_t fxd_idr_{n}(void *rec_, const uint8_t *buf, uint64_t len, "
        "idl_alloc_fn alloc, void *ctx, uint32_t depth) {",
        "  uint8_t *r = (uint8_t *)rec_;", "  (void)alloc, (void)ctx, (void)depth;"]

    def sub(s, rec, at, left):
        return f"idl_fx::dec(&idl_type_{s.name}, {rec}, {at}, {left}, alloc, ctx, depth)"

    def nested(s, rec, ind):  # the walk's pos_nested
        bad = "x < 12" if s.is_union else "x == 0"
        return [f"{ind}int32_t x = {sub(s, rec, 'buf + o', 'len - o')};", f"{ind}if (x < 0) return x;",
                f"{ind}if ({bad} || uint64_t(x) > len - o) return {G};", f"{ind}o += uint64_t(x);"]

    if t.is_union:
        magic = t.magic[1] if t.magic else 0
        out += fx_union_head(t, magic, False)
        for m in t.members:
            if not m.form:
                continue
            out.append("  " + " ".join(f"case {x}u:" for x in sorted(m.discs)))
            if m.form in ("scalar32", "scalar16"):
                w = 4 if m.form == "scalar32" else 2
                out += [f"    memset(s, 0, {w});", f"    if (L != 4) return {G};",
                        f"    memcpy(s, buf + 12, {w});", "    return int32_t(L + 12);"]
                continue
            if m.form == "pointer":
                out += ["    memset(s, 0, sizeof(void *));"]
                if not magic:
                    out.append("    if (L == 0) return 12;")
                out += ["    {", "      void *p;",
                        f"      if (int32_t e = idl_fx::alloc(sizeof({m.sub.cname}), alloc, ctx, &p, false)) return e;",
                        "      memcpy(s, &p, sizeof p);", "      member = p;", "    }"]
            out += [f"    mt = &idl_type_{m.sub.name};", "    break;"]
        out += ["  default:", "    return int32_t(L + 12);", "  }",
                "  int32_t x = idl_fx::dec(mt, member, buf + 12, L, alloc, ctx, depth);",
                "  if (x == IDL_ERR_CHOICE) x = int32_t(L);", "  if (x < 0) return x;",
                f"  if (uint32_t(x) != L) return {G};", "  return int32_t(L + 12);", "}"]
        return out
    if L.image:
        nest = L.image[1]
        return out + [f"  if (len < {L.idr_size}u || depth + {nest} > IDL_MAX_DEPTH) return IDL_FAST_WALK;",
                      f"  idl_fast_image(&idl_type_{n}, r, buf, 1);", f"  return {L.idr_size};", "}"]
    nest = max((fx_nest(f) for f in t.fields), default=0)
    if nest:
        out.append(f"  if (depth + {nest} > IDL_MAX_DEPTH) return IDL_FAST_WALK;")
    out += [f"  idl_fx::zero(r, sizeof({c}));", "  uint64_t o = 0;"]
    body, fields, i = [], t.fields, 0

    def aligned(a):
        return [f"o = (o + {a - 1}) & ~uint64_t({a - 1});", f"if (o > len) return {G};"] if a > 1 else []

    def setcount(f, v):
        return f"{{ uint32_t cw = {v}; memcpy(r + offsetof({c}, {f.count}), &cw, 4); }}"

    while i < len(fields):
        f = fields[i]
        if pos_fixed(f, FX_IDR, "") is not None:
            blk, j = [], i
            while j < len(fields):
                rr = pos_fixed(fields[j], FX_IDR, "")
                if rr is None or (blk and rr[0] > blk[0][0]):
                    break
                blk.append(rr)
                j += 1
            off, moves = 0, []
            for a, size, _, mv in blk:
                off = align(off, a)
                moves += [(m[0], off + m[1]) + tuple(m[2:]) for m in mv]
                off += size
            if off:
                body += aligned(blk[0][0]) + [f"if (len - o < {off}u) return {G};"]
                body += [fx_move(m, False, "r", "buf + o") for m in moves] + [f"o += {off}u;"]
            i = j
            continue
        fo = f"offsetof({c}, {f.name})"
        s = f.sub
        body.append("{")
        ind = "  "
        if f.kind == "string":
            body += [ind + x for x in aligned(4)]
            body += [f"  if (len - o < 4) return {G};", "  uint32_t cnt = idl_fx::u32(buf + o);", "  o += 4;",
                     "  " + setcount(f, "cnt"), f"  if (cnt > len - o) return {G};", "  if (cnt) {",
                     "    void *p;", "    if (int32_t e = idl_fx::alloc(cnt, alloc, ctx, &p, false)) return e;",
                     "    idl_fx::copy(p, buf + o, cnt);", f"    memcpy(r + {fo}, &p, sizeof p);", "  }", "  o += cnt;"]
        elif f.kind in ("packed", "useq", "seq", "pseq"):
            scalar = f.kind in ("packed", "useq")
            es = f"{f.width}" if scalar else "sizeof(void *)" if f.kind == "pseq" else f"sizeof({s.cname})"
            least = f.width if scalar else max(s.lay.idr_min, 4)
            body += [ind + x for x in aligned(4)]
            body += [f"  if (len - o < 4) return {G};", "  uint32_t cnt = idl_fx::u32(buf + o);", "  o += 4;",
                     "  " + setcount(f, "cnt"), "  if (cnt) {",
                     f"    if (uint64_t(cnt) * {least} > len - o) return {G};", "    void *av;",
                     f"    if (int32_t e = idl_fx::alloc(uint64_t(cnt) * {es}, alloc, ctx, &av, true)) return e;",
                     f"    memcpy(r + {fo}, &av, sizeof av);", "    uint8_t *a = (uint8_t *)av;", "    (void)a;"]
            if scalar:
                body += [f"    idl_fx::copy(a, buf + o, uint64_t(cnt) * {f.width});", f"    o += uint64_t(cnt) * {f.width};"]
            else:
                body.append("    for (uint32_t k = 0; k < cnt; k++) {")
                if f.kind == "pseq":
                    body += ["      void *e;",
                             f"      if (int32_t x = idl_fx::alloc(sizeof({s.cname}), alloc, ctx, &e, false))",
                             "        return x;",
                             "      memcpy(a + uint64_t(k) * sizeof(void *), &e, sizeof e);"]
                else:
                    body.append(f"      uint8_t *e = a + uint64_t(k) * {es};")
                whole = fx_pos_whole(s) if f.kind == "seq" and "cut_none" not in f.flags else None
                if whole:
                    size, moves = whole
                    body += [f"      if (len - o < {size}u) return {G};"]
                    body += ["      " + fx_move(m, False, "e", "buf + o") for m in moves] + [f"      o += {size}u;"]
                elif "cut_none" in f.flags:  # a short element is left empty, read again from here
                    body += [f"      int32_t x = {sub(s, 'e', 'buf + o', 'len - o')};", "      if (x < 0) return x;",
                             "      o += uint64_t(x);"]
                else:
                    body += nested(s, "e", "      ")
                body.append("    }")
            body.append("  }")
        elif f.kind in ("rec", "union"):
            body += [ind + x for x in aligned(4)] + nested(s, f"r + {fo}", "  ")
        elif f.kind == "ptr":
            body += [ind + x for x in aligned(4)]
            body += ["  void *p;",
                     f"  if (int32_t e = idl_fx::alloc(sizeof({s.cname}), alloc, ctx, &p, false)) return e;",
                     f"  memcpy(r + {fo}, &p, sizeof p);"] + nested(s, "p", "  ")
        elif f.kind == "recarr" and s.lay.image:  # records that are their own image: one copy
            size = f.n * s.lay.idr_size
            body += [ind + x for x in aligned(4)]
            body += [f"  if (len - o < {size}u) return {G};",
                     f"  idl_fast_image(&idl_type_{s.name}, r + {fo}, buf + o, {f.n}u);", f"  o += {size}u;"]
        elif f.kind == "recarr":
            body += [ind + x for x in aligned(4)]
            body.append(f"  for (uint32_t k = 0; k < {f.n}u; k++) {{")
            body.append(f"    uint8_t *e = r + {fo} + uint64_t(k) * sizeof({s.cname});")
            whole = fx_pos_whole(s)
            if whole:
                size, moves = whole
                body += [f"    if (len - o < {size}u) return {G};"]
                body += ["    " + fx_move(m, False, "e", "buf + o") for m in moves] + [f"    o += {size}u;"]
            else:
                body += nested(s, "e", "    ")
            body.append("  }")
        elif f.kind == "opt":
            a = 4 if f.width >= 4 else f.width
            body += [ind + x for x in aligned(a)]
            body += [f"  if (len - o < {f.width}u) return {G};", "  void *p;",
                     f"  if (int32_t e = idl_fx::alloc({f.width}, alloc, ctx, &p, false)) return e;",
                     f"  memcpy(p, buf + o, {f.width});", f"  memcpy(r + {fo}, &p, sizeof p);", f"  o += {f.width}u;"]
        else:
            raise IdlError(f"{f.where}: no generated IDR decoder for {f.kind}")
        body.append("}")
        i += 1
    body += ["o = (o + 3) & ~uint64_t(3);", f"if (o > len) return {G};", "return int32_t(o);"]
    return out + ["  " + x for x in body] + ["}"]


def fx_tlv_decoder(t, unit):
    """The TLV32 decoder of a record: the walk's item loop with a switch on the
    tag to each field's code, the kind's checks in the walk's order with its
    results, sequences and record arrays (runs of one tag) included. The
    payload kinds go through the walk's own function for the field; nested
    values through idl_fx::tdec, the engine's entry with the depth limit;
    wrapped scalars and the elements of scalar sequences (one-field records)
    through idl_fx::one."""
    c, n = t.cname, t.name
    G = "IDL_ERR_GARBLED"
    out = [f"static int32_t fxd_tlv32_{n}(void *rec_, void *mask_, const uint8_t *buf, uint64_t len, "
           "idl_alloc_fn alloc, void *ctx, uint32_t depth) {",
           "  uint8_t *r = (uint8_t *)rec_, *mk = (uint8_t *)mask_;",
           "  (void)alloc, (void)ctx, (void)depth;",
           f"  idl_fx::zero(r, sizeof({c}));", f"  if (mk) idl_fx::zero(mk, sizeof({c}_mask));",
           "  uint64_t off = 0, seen = 0;", "  (void)seen;", "  for (;;) {",
           "    if (len - off < 8) return int32_t(off);",
           "    uint32_t tag = idl_fx::u32(buf + off), L = idl_fx::u32(buf + off + 4);"]

    def mw(f):
        k, bit = t.lay.pos[f.name]
        return f"offsetof({c}_mask, w{k})", f"{1 << bit}u"

    whole = [f for f in t.fields if "whole" in f.flags]
    out.append("    if (L > len - off - 8) { // a value past the input ends the walk, or fails a whole list")
    if whole:
        out.append("      switch (tag) {")
        for f in whole:
            w, b = mw(f)
            out += [f"      case {f.tag}u:", f"        if (!idl_fx::mbit(mk, {w}, {b})) return {G};",
                    "        break;"]
        out += ["      default:", "        break;", "      }"]
    owning = []  # inline records that can own blocks: probed when they come again
    runs = {r[0]: r for r in tlv_runs(t)}

    def run_code(run):
        first, count, img, moves, needs, hdrs = run
        nest = max((tlv_nest(g) for g in t.fields[first:first + count]), default=0)
        conds = [f"len - off >= {len(img)}u"] + [f"idl_fx::uw(buf + off + {k}, 8) == "
                                                 f"{int.from_bytes(bytes(img[k:k + 8]), 'little'):#x}ull"
                                                 for k in hdrs]
        if nest:
            conds.insert(0, f"depth + {nest} <= IDL_MAX_DEPTH")
        clear = " && ".join(f"!(idl_fx::u32(mk + {o}) & {bits:#x}u)" for o, bits in needs)
        res = [f"if ({' && '.join(conds)} &&", f"    (!mk || ({clear}))) {{", "  const uint8_t *p = buf + off;"]
        res += ["  " + fx_move(m, False, "r", "p") for m in moves]
        res += ["  if (mk) {"] + [f"    idl_fx::mset(mk, {o}, {bits:#x}u);" for o, bits in needs] + ["  }"]
        return res + [f"  off += {len(img)}u;", "  continue;", "}"]

    out += ["      return int32_t(off);", "    }", "    const uint8_t *v = buf + off + 8;", "    (void)v;",
            "    uint64_t vend = off + 8 + uint64_t(L);", "    switch (tag) {"]
    for i, f in enumerate(t.fields):
        fo = f"offsetof({c}, {f.name})"
        s_ = f.sub
        w, b = mw(f)
        _, msub = mask_decl(f)
        sm = f"mk ? mk + offsetof({c}_mask, {msub}) : nullptr" if msub else "nullptr"
        W = f.width
        body = []
        if f.kind == "scalar":
            if "flex" in f.flags:
                body.append("uint64_t x = (L == 1 || L == 2 || L == 4 || L == 8) ? idl_fx::uw(v, L) : 0;")
            else:
                body += [f"if (L < {W}u) return {G};", f"uint64_t x = idl_fx::uw(v, {W});"]
                if "af" in f.flags:
                    body.append("x = idl_fast_af_host(x, 1);")
                if "af_lo8" in f.flags:
                    body.append("x = idl_fast_af_host(x, 2);")
            body.append(f"idl_fx::stw(r + {fo}, {W}, x);")
        elif f.kind == "bits":
            body += [f"if (L < {W}u || L == 0) return {G};",
                     f"idl_fx::bits_set(r, {host_at(f, '')}, {f.bits}, (uint32_t)idl_fx::uw(v, {W}));"]
        elif f.kind == "array":
            body += [f"uint64_t k = L / {W}u;", f"if (k > {f.n}u) k = {f.n}u;", f"memcpy(r + {fo}, v, k * {W}u);"]
            if "partial" in f.flags:  # the tail's bytes lead the element
                body += [f"uint32_t rest = uint32_t(L - k * {W}u);", f"if (k < {f.n}u && rest) {{",
                         "  uint8_t el[8] = {};", f"  memcpy(el, v + k * {W}u, rest);",
                         f"  memcpy(r + {fo} + k * {W}u, el, {W});", "}"]
        elif f.kind == "empty":
            pass
        elif f.kind in ("string", "packed"):
            ew = W if f.kind == "packed" else 1
            body += [f"if (idl_fx::ptr(r + {fo})) return {G};", f"uint32_t cnt = L / {ew}u;"]
            if "len16" in f.flags:
                body += [f"if (cnt > 0xFFFF) return {G};",
                         f"{{ uint16_t cw = uint16_t(cnt); memcpy(r + offsetof({c}, {f.count}), &cw, 2); }}"]
            else:
                body.append(f"memcpy(r + offsetof({c}, {f.count}), &cnt, 4);")
            body += ["if (cnt) {", "  void *p;",
                     f"  if (int32_t e = idl_fx::alloc(uint64_t(cnt) * {ew}u, alloc, ctx, &p, false)) return e;",
                     f"  idl_fx::copy(p, v, uint64_t(cnt) * {ew}u);", f"  memcpy(r + {fo}, &p, sizeof p);", "}"]
        elif f.kind == "opt":
            body += [f"if (L < {W}u || idl_fx::ptr(r + {fo})) return {G};", "void *p;",
                     f"if (int32_t e = idl_fx::alloc({W}, alloc, ctx, &p, false)) return e;",
                     f"memcpy(p, v, {W});", f"memcpy(r + {fo}, &p, sizeof p);"]
        elif f.kind in ("seq", "pseq", "useq"):
            es = f"{W}u" if f.kind == "useq" else "sizeof(void *)" if f.kind == "pseq" else f"sizeof({s_.cname})"
            ems = "4u" if f.kind == "useq" else f"sizeof({s_.cname}_mask)"
            body += [f"if (idl_fx::ptr(r + {fo})) return {G};",
                     "uint64_t cnt = 1, pos = vend; // the run: items that follow directly with the tag",
                     f"while (len - pos >= 8 && idl_fx::u32(buf + pos) == {f.tag}u) {{", "  cnt++;",
                     "  uint32_t el = idl_fx::u32(buf + pos + 4);", "  if (el > len - pos - 8) break;",
                     "  pos += 8 + uint64_t(el);", "}", "void *av;",
                     f"if (int32_t e = idl_fx::alloc(cnt * {es}, alloc, ctx, &av, true)) return e;",
                     f"memcpy(r + {fo}, &av, sizeof av);",
                     f"{{ uint32_t cw = uint32_t(cnt); memcpy(r + offsetof({c}, {f.count}), &cw, 4); }}",
                     "uint8_t *ems = nullptr;", "if (mk) {", "  void *p;",
                     f"  if (int32_t e = idl_fx::alloc(cnt * {ems}, alloc, ctx, &p, true)) return e;",
                     "  ems = (uint8_t *)p;", f"  memcpy(mk + offsetof({c}_mask, {msub}), &p, sizeof p);", "}",
                     "pos = off;", "for (uint64_t k = 0; k < cnt; k++) {",
                     f"  if (len - pos < 8 || idl_fx::u32(buf + pos) != {f.tag}u) return {G};",
                     "  uint32_t el = idl_fx::u32(buf + pos + 4);", f"  if (el > len - pos - 8) return {G};",
                     f"  uint8_t *x = (uint8_t *)av + k * {es};"]
            if f.kind == "pseq":
                body += ["  void *p;",
                         f"  if (int32_t e = idl_fx::alloc(sizeof({s_.cname}), alloc, ctx, &p, false)) return e;",
                         "  memcpy(x, &p, sizeof p);", "  x = (uint8_t *)p;"]
            body.append(f"  uint8_t *em = ems ? ems + k * {ems} : nullptr;")
            if f.kind == "useq":
                body.append(f"  int32_t y = idl_fx::one<{W}>(x, em, buf + pos + 8, el, depth);")
            else:
                body.append(f"  int32_t y = idl_fx::tdec(&idl_type_{s_.name}, x, em, buf + pos + 8, el, alloc, ctx, depth);")
            body += ["  if (y < 0) return y;", f"  if (uint64_t(y) != el) return {G};", "  pos += 8 + uint64_t(el);",
                     "}", "vend = pos;"]
        elif f.kind == "recarr" and not s_.codec:
            body += ["uint64_t pos = off; // consecutive items with the tag fill the elements in order",
                     "for (uint32_t k = 0;;) {", "  uint32_t el = idl_fx::u32(buf + pos + 4);",
                     f"  if (el > len - pos - 8) return {G};", f"  if (k < {f.n}u) {{",
                     f"    uint8_t *x = r + {fo} + uint64_t(k) * sizeof({s_.cname});",
                     f"    uint8_t *em = mk ? mk + offsetof({c}_mask, {msub}) + uint64_t(k) * sizeof({s_.cname}_mask) "
                     ": nullptr;", "    (void)em;"]
            walked = [f"if (idl_fast_held(&idl_type_{s_.name}, x, em)) return {G};"] if s_.lay.owns else []
            walked += [f"int32_t y = idl_fx::tdec(&idl_type_{s_.name}, x, em, buf + pos + 8, el, alloc, ctx, depth);",
                       "if (y < 0) return y;", f"if (uint64_t(y) != el) return {G};"]
            if flat(s_) and s_.fields and s_.tlv is FX_TLV:  # an element in its full encoding: one step
                img, moves, needs, hdrs = [], [], [], []
                for g in s_.fields:
                    rr = tlv_fixed(g, FX_TLV, "", "")
                    moves += [(m[0], len(img) + m[1]) + tuple(m[2:]) for m in rr[1]]
                    hdrs += [len(img) + x for x in rr[3]]
                    needs += rr[2]
                    img += rr[0]
                words = {}
                for o, bits in needs:
                    words[o] = words.get(o, 0) | bits
                conds = [f"el == {len(img)}u"] + [f"idl_fx::uw(buf + pos + {8 + k}, 8) == "
                                                  f"{int.from_bytes(bytes(img[k:k + 8]), 'little'):#x}ull" for k in hdrs]
                body += [f"    if (depth < IDL_MAX_DEPTH && {' && '.join(conds)}) {{"]
                body += [f"      memcpy(x + ({m[0]}), buf + pos + {8 + m[1]}, {m[2] * m[3]});" for m in moves]
                body += ["      if (em) {"] + [f"        idl_fx::mset(em, {o}, {bits:#x}u);" for o, bits in words.items()]
                body += ["      }", "    } else {"] + ["      " + x for x in walked] + ["    }"]
            else:
                body += ["    " + x for x in walked]
            body += ["    k++;", "  }", "  pos += 8 + uint64_t(el);", "  vend = pos;",
                     f"  if (len - pos < 8 || idl_fx::u32(buf + pos) != {f.tag}u) break;", "}"]
        elif f.kind in ("rec", "union", "ptr", "wrap"):
            body.append(f"uint8_t *sm = {sm};")
            if f.kind == "wrap":
                call = f"idl_fx::one<{W}>(r + {fo}, sm, v, L, depth)"
            elif f.kind == "ptr":
                body += [f"if (idl_fx::ptr(r + {fo})) return {G};", "void *p;",
                         f"if (int32_t e = idl_fx::alloc(sizeof({s_.cname}), alloc, ctx, &p, false)) return e;",
                         f"memcpy(r + {fo}, &p, sizeof p);"]
                call = f"idl_fx::tdec(&idl_type_{s_.name}, p, sm, v, L, alloc, ctx, depth)"
            else:
                if s_.lay.owns:  # a repeat would lose the blocks of the first (zeroed before it)
                    bit = f"(uint64_t(1) << {len(owning)})" if len(owning) < 64 else None
                    held = f"idl_fast_held(&idl_type_{s_.name}, r + {fo}, sm)"
                    body.append(f"if (({'seen & ' + bit + ') && ' if bit else ''}{held}) return {G};")
                    if bit:
                        body.append(f"seen |= {bit};")
                    owning.append(f)
                call = f"idl_fx::tdec(&idl_type_{s_.name}, r + {fo}, sm, v, L, alloc, ctx, depth)"
            body += [f"int32_t x = {call};", "if (x < 0) return x;", f"if (uint64_t(x) != L) return {G};"]
        else:  # runs of one tag and payload kinds: the walk's function for the field
            body += [f"if (int32_t x = idl_fast_tfield(&idl_type_{n}, {i}u, buf, len, off, &vend, r, mk, "
                     "alloc, ctx, depth))", "  return x;"]
        out.append(f"    case {f.tag}u: {{")
        if i in runs:  # the run it starts, in one step when it comes whole (as run_tlv_get)
            out += ["      " + x for x in run_code(runs[i])]
        out.append(f"      if (idl_fx::mbit(mk, {w}, {b})) break;")
        out += ["      " + x for x in body]
        out += [f"      idl_fx::mset(mk, {w}, {b});", "      break;", "    }"]
    out += ["    default:", "      break;", "    }", "    uint64_t next = (vend + 3) & ~uint64_t(3);",
            "    if (next > len) return int32_t(vend);", "    off = next;", "  }", "}"]
    return out


def fx_union_head(t, magic, tlv):
    """A union decoder's start, as union_dec reads the header: the record
    empty, an envelope's body pointer (and, in TLV, its mask) absent, a short
    input as nothing decoded, the magic and length checks, then the switch
    over the discriminant."""
    c, G = t.cname, "IDL_ERR_GARBLED"
    out = [f"  idl_fx::st32(r + offsetof({c}, {t.disc}), 0xFFFFFFFFu);",
           f"  uint8_t *s = r + offsetof({c}, {t.storage});"]
    if magic:  # an envelope: its body is a pointer, absent until decoded
        out += ["  memset(s, 0, sizeof(void *));"] + (["  if (mk) memset(mk, 0, sizeof(void *));"] if tlv else [])
    out.append("  if (len < 12) return 0;")
    if magic:
        out.append(f"  if (idl_fx::u32(buf) != {magic}u) return IDL_ERR_MAGIC;")
    return out + ["  uint32_t L = idl_fx::u32(buf + 4), disc = idl_fx::u32(buf + 8);",
                  f"  if (uint64_t(L) + 12 > 0xFFFFFFFFu) return {G};", "  if (uint64_t(L) + 12 > len) return 0;",
                  f"  idl_fx::st32(r + offsetof({c}, {t.disc}), disc);", "  void *member = s;"] + \
        (["  uint8_t *mm = mk;"] if tlv else []) + ["  const idl_type *mt = nullptr;", "  switch (disc) {"]


def fx_tlv_union_decoder(t, unit):
    """A union's TLV32 decoder: union_dec's header checks and results, a switch
    over the discriminants to each member's decoding."""
    c, n = t.cname, t.name
    magic = t.magic[0] if t.magic else 0
    G = "IDL_ERR_GARBLED"
    out = [f"static int32_t fxd_tlv32_{n}(void *rec_, void *mask_, const uint8_t *buf, uint64_t len, "
           "idl_alloc_fn alloc, void *ctx, uint32_t depth) {",
           "  uint8_t *r = (uint8_t *)rec_, *mk = (uint8_t *)mask_;", "  (void)alloc, (void)ctx;"]
    out += fx_union_head(t, magic, True)
    for m in t.members:
        if not m.form:
            continue
        out.append("  " + " ".join(f"case {x}u:" for x in sorted(m.discs)) + " {")
        if m.form in ("scalar32", "scalar16"):
            w = 4 if m.form == "scalar32" else 2
            out += [f"    int32_t x = idl_fx::one<{w}>(s, mk, buf + 12, L, depth);", "    if (x < 0) return x;",
                    f"    if (uint32_t(x) != L) return {G};", "    return int32_t(L + 12);", "  }"]
            continue
        if m.form == "pointer":
            out += ["    memset(s, 0, sizeof(void *));", "    if (mk) memset(mk, 0, sizeof(void *));", "    void *p;",
                    f"    if (int32_t e = idl_fx::alloc(sizeof({m.sub.cname}), alloc, ctx, &p, true)) return e;",
                    "    memcpy(s, &p, sizeof p);", "    member = p;", "    mm = nullptr;", "    if (mk) {",
                    "      void *q;",
                    f"      if (int32_t e = idl_fx::alloc(sizeof({m.sub.cname}_mask), alloc, ctx, &q, true)) return e;",
                    "      memcpy(mk, &q, sizeof q);", "      mm = (uint8_t *)q;", "    }"]
        out += [f"    mt = &idl_type_{m.sub.name};", "    break;", "  }"]
    out += ["  default:", "    return int32_t(L + 12);", "  }",
            "  int32_t x = idl_fx::tdec(mt, member, mm, buf + 12, L, alloc, ctx, depth);",
            "  if (x == IDL_ERR_CHOICE) x = int32_t(L);", "  if (x < 0) return x;",
            f"  if (uint32_t(x) != L) return {G};", "  return int32_t(L + 12);", "}"]
    return out


def fx_tdec_has(t):
    return fx_has(t, FX_TLV)


def fx_inits(t):
    return [(f"fast_{d.name}", f"IDL_FX_LE(fx_{d.name}_{t.name})") for d in (FX_TLV, FX_IDR) if fx_has(t, d)] + \
        ([("fast_rel", f"fx_rel_{t.name}")] if fx_rel_has(t) else []) + \
        ([("fast_idr_dec", f"IDL_FX_LE(fxd_idr_{t.name})")] if fx_has(t, FX_IDR) else []) + \
        ([("fast_tlv32_dec", f"IDL_FX_LE(fxd_tlv32_{t.name})")] if fx_tdec_has(t) else [])


def fx_rel_has(t):
    return t.lay.owns and not t.codec


def fx_protos(t):
    return [f"static uint64_t fx_{d.name}_{t.name}(const void *, uint8_t *, uint64_t);"
            for d in (FX_TLV, FX_IDR) if fx_has(t, d)] + \
        ([f"static void fx_rel_{t.name}(void *, void *, idl_free_fn, void *, int);"] if fx_rel_has(t) else []) + \
        ([f"static int32_t fxd_idr_{t.name}(void *, const uint8_t *, uint64_t, idl_alloc_fn, void *, uint32_t);"]
         if fx_has(t, FX_IDR) else []) + \
        ([f"static int32_t fxd_tlv32_{t.name}(void *, void *, const uint8_t *, uint64_t, idl_alloc_fn, void *, "
          "uint32_t);"] if fx_tdec_has(t) else [])


def emit_fast(t, out, unit):
    for d in (FX_TLV, FX_IDR):
        if not fx_has(t, d):
            continue
        if t.is_union:
            out += fx_union(t, d, unit)
        else:
            out += fx_tlv_record(t, unit) if d.tlv else fx_idr_record(t, unit)
        out.append("")
    if fx_rel_has(t):
        out += fx_release(t, unit) + [""]
    if fx_has(t, FX_IDR):
        out += fx_idr_decoder(t, unit) + [""]
    if fx_tdec_has(t):
        out += (fx_tlv_union_decoder(t, unit) if t.is_union else fx_tlv_decoder(t, unit)) + [""]


def layout_all(model):
    memo = {}
    for t in model.order:
        layout(t, memo)
    for t in model.order:  # subs reached only through pointers or sequences
        for f in getattr(t, "fields", []):
            if f.sub:
                layout(f.sub, memo)


# ---- checks ---------------------------------------------------------------------------------

def union_counts(u):
    """Rows of a union table by described form; absent members count as described."""
    c = {"rows": 0, "inline": 0, "pointer": 0, "scalar": 0}
    names = set()
    for m in u.members:
        if not m.stated:
            continue
        c["rows"] += len(m.discs)
        c["scalar" if m.stated.startswith("scalar") else m.stated] += len(m.discs)
        if not m.stated.startswith("scalar"):
            names.add(m.type_name)
    c["member_types"] = len(names)
    return c


def parse_tags(v):
    out = []
    for part in v.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        else:
            out.append(int(part))
    return out


def check_expectations(t):
    errors, L = [], t.lay
    if not t.is_union:
        for f in t.fields:
            if f.idr_at is not None and L.offs[f.name] != f.idr_at:
                errors.append(f"{f.where}: {t.name}.{f.name}: stated idr@{f.idr_at}, computed {L.offs[f.name]}")
            if f.mask_at is not None and L.pos[f.name] != f.mask_at:
                errors.append(f"{f.where}: {t.name}.{f.name}: stated mask=M{f.mask_at[0]}.{f.mask_at[1]}, "
                              f"computed M{L.pos[f.name][0]}.{L.pos[f.name][1]}")
    computed = {"idr_size": L.idr_size, "tlv_full": L.tlv_full, "mask_members": L.mask_members}
    for k, (v, where) in t.expect.items():
        if k in UNION_EXPECT_KEYS:
            got = union_counts(t)[k]
            if int(v, 0) != got:
                errors.append(f"{where}: {t.name}: stated {k}={v}, computed {got}")
        elif k in computed:
            if int(v, 0) != computed[k]:
                errors.append(f"{where}: {t.name}: stated {k}={v}, computed {computed[k]}")
        elif k == "tlv_tags":
            if t.is_union:
                errors.append(f"{where}: tlv_tags applies to records")
                continue
            stated, actual = parse_tags(v), [f.tag for f in t.fields]
            if stated != actual:
                first = next((i for i, (a, b) in enumerate(zip(stated, actual)) if a != b),
                             min(len(stated), len(actual)))
                errors.append(f"{where}: {t.name}: stated tag order differs from declaration order "
                              f"(first difference at position {first})")
    return errors


def check(model, types):
    errors = []
    for t in types:
        errors += check_expectations(t)
    if errors:
        raise IdlError("stated layout differs from the computed one:\n  " + "\n  ".join(errors))


# ---- emission -------------------------------------------------------------------------------

def topo(types):
    out, seen = [], set()

    def visit(t):
        if t.name in seen:
            return
        seen.add(t.name)
        for s in inline_subs(t):
            if s.file == t.file:
                visit(s)
        out.append(t)

    for t in types:
        visit(t)
    return out


def member_cname(m):
    return m.as_name or ("s32" if m.form == "scalar32" else "s16" if m.form == "scalar16" else m.type_name)


def union_slots(u):
    """Distinct storage slots of a union: (cname, form, sub)."""
    slots, seen = [], {}
    for m in u.members:
        if not m.form:
            continue
        key = (member_cname(m), m.form, m.type_name)
        if key[0] in seen:
            if seen[key[0]] != key:
                raise IdlError(f"{u.where}: member storage name {key[0]} used twice; add as=NAME")
            continue
        seen[key[0]] = key
        slots.append((key[0], m.form, m.sub))
    return slots


def field_decl(f):
    return "  " + KINDS[f.kind].decl(f, f.sub.cname if f.sub else None)


def mask_decl(f):
    """The mask member that follows a segment ending with f, and its name."""
    c = f.sub.cname if f.sub else None
    mk = KINDS[f.kind].mask
    if mk == "nested":
        return f"  {c}_mask {f.name}_mask;", f"{f.name}_mask"
    if mk == "elements":
        return f"  {c}_mask {f.name}_mask[{f.n}];", f"{f.name}_mask"
    if mk == "emask":
        el = "uint32_t" if f.kind == "useq" else f"{c}_mask"
        return f"  {el} *{f.name}_emask;", f"{f.name}_emask"
    if mk == "word":  # a wrapped scalar's own one-word mask
        return f"  uint32_t {f.name}_mask;", f"{f.name}_mask"
    if mk == "slot":  # a blob has no mask: an unused word
        return f"  uint32_t {f.name}_slot;", None
    if mk == "slots":
        return f"  uint32_t {f.name}_slot[{f.n}];", None
    return None, None


def emit_struct(t, out):
    c = t.cname
    if t.is_union and t.magic:
        # an envelope: every body is held by pointer, so one untyped slot serves them all
        out.append(f"typedef struct {c} {{\n  uint32_t {t.disc};\n  void *{t.storage};\n}} {c};\n")
        out.append(f"typedef struct {c}_mask {{\n  void *{t.storage};\n}} {c}_mask;\n")
        return
    if t.is_union:
        slots = union_slots(t)
        rec_decl = {"inline": "{} {};", "pointer": "{} *{};"}
        mask_decl_ = {"inline": "{}_mask {};", "pointer": "{}_mask *{};"}
        for suffix, table, scalar in (("", rec_decl, None), ("_mask", mask_decl_, "uint32_t")):
            out.append(f"typedef struct {c}{suffix} {{" + ("\n  uint32_t " + t.disc + ";" if not suffix else "")
                       + "\n  union {")
            for name, form, sub in slots:
                if form in table:
                    out.append("    " + table[form].format(sub.cname, name))
                else:
                    out.append(f"    {scalar or ('uint32_t' if form == 'scalar32' else 'uint16_t')} {name};")
            if suffix and t.reserve:
                out.append(f"    uint32_t reserve_[{t.reserve}];")
            if not suffix and t.store:
                out.append(f"    uint64_t reserve_[{(t.store + 7) // 8}];")
            if not slots:
                out.append("    uint32_t none_;")
            out.append(f"  }} {t.storage};\n}} {c}{suffix};\n")
        return
    L = t.lay
    packed = " __attribute__((packed))" if t.packed else ""
    out.append(f"typedef struct{packed} {c} {{")
    if t.lead:
        out.append(f"  uint32_t leading_word[{t.lead}];  /* never coded */")
    open_run = None
    for f in t.fields:
        if f.kind == "bits":
            name = L.bitrun[f.name][0]
            if open_run != name:
                if open_run:
                    out.append(f"  uint8_t {open_run}[{run_bytes(L, open_run)}];")
                open_run = name
            continue
        if f.kind == "empty":  # nothing in memory
            continue
        if open_run:
            out.append(f"  uint8_t {open_run}[{run_bytes(L, open_run)}];")
            open_run = None
        out.append(field_decl(f))
    if open_run:
        out.append(f"  uint8_t {open_run}[{run_bytes(L, open_run)}];")
    out.append(f"}} {c};\n")
    # mask: bit words are named after their member number (M<k> -> w<k>)
    out.append(f"typedef struct {c}_mask {{")
    open_word = None
    for f in t.fields:
        k, _ = L.pos[f.name]
        if open_word != k:
            out.append(f"  uint32_t w{k};")
            open_word = k
        decl, _ = mask_decl(f)
        if decl:
            out.append(decl)
    out.append(f"}} {c}_mask;\n")
    for f in t.fields:  # accessors of bit-fields
        if f.kind == "bits":
            run, boff = L.bitrun[f.name]
            out.append(f"static inline uint32_t {c}_get_{f.name}(const {c} *r) {{ "
                       f"return idl_bits_get(r->{run}, {boff}, {f.bits}); }}")
            out.append(f"static inline void {c}_set_{f.name}({c} *r, uint32_t v) {{ "
                       f"idl_bits_set(r->{run}, {boff}, {f.bits}, v); }}")
    out.append("")


def run_bytes(L, name):
    return next((r[1] + 7) // 8 for r in L.bitruns if r[0] == name)


def emit_protos(t, out):
    c, n = t.cname, t.name
    if t.internal:
        out.append(f"extern const idl_type idl_type_{n};\n")
        return
    al = "" if t.noalloc else ", idl_alloc_fn alloc, void *ctx"
    if t.tlv:
        out.append(f"uint32_t tlv_encode_{n}_0(const {c} *src, const {c}_mask *mask, uint8_t *buf, uint32_t len);")
        out.append(f"int32_t tlv_decode_{n}_0({c} *dst, {c}_mask *mask, const uint8_t *buf, uint32_t len{al});")
        out.append(f"void tlv_release_{n}_0({c} *rec, {c}_mask *mask, idl_free_fn fr, void *ctx);")
    if t.pos:
        out.append(f"uint32_t idr_encode_{n}_0(const {c} *src, uint8_t *buf, uint32_t len);")
        out.append(f"int32_t idr_decode_{n}_0({c} *dst, const uint8_t *buf, uint32_t len{al});")
        out.append(f"void idr_release_{n}_0({c} *rec, idl_free_fn fr, void *ctx);")
    consts = ([f"tlv_rtti_sizeof_{n}_0", f"tlv_rtti_sizeof_map_{n}_0"] if t.tlv else []) + \
             ([f"idr_rtti_sizeof_{n}_0"] if t.pos else [])
    out.append(f"extern const uint32_t {', '.join(consts)};")
    out.append(f"extern const idl_type idl_type_{n};\n")


def flat(t):
    """Only scalars without an address-family map and fixed arrays: the engine
    codes such a record in one step when it fits whole."""
    return not t.is_union and all(f.kind == "array" or (f.kind == "scalar" and not f.flags - {"flex", "enum"})
                                  for f in t.fields)


def member_hash(rows):
    """Open addressing over the members (indices into the sorted table, 0xffff
    free), at most half full: slot (disc * 0x9e3779b1 mod 2^32) >> (32 - bits),
    then the next slots in turn."""
    bits = 1
    while (1 << bits) < 2 * max(len(rows), 1):
        bits += 1
    slots = [0xFFFF] * (1 << bits)
    for i, (d, _) in enumerate(rows):
        h = ((d * 0x9E3779B1) & 0xFFFFFFFF) >> (32 - bits)
        while slots[h] != 0xFFFF:
            h = (h + 1) & ((1 << bits) - 1)
        slots[h] = i
    return bits, slots


def init(fields):
    return "{" + ", ".join(f".{k} = {v}" for k, v in fields) + "}"


def emit_desc(t, out):
    c, n, L = t.cname, t.name, t.lay
    common = [("name", f'"{n}"'), ("is_union", int(t.is_union)), ("owns", int(L.owns)),
              ("size", f"sizeof({c})"), ("mask_size", f"sizeof({c}_mask)"),
              ("idr_min", f"{max(L.idr_min, 4) if t.pos else 4}u")]
    idr_size = f"{L.idr_size if t.pos else 0}u"
    tlv_full = f"{L.tlv_full if t.tlv else 0}u"
    image = getattr(L, "image", None)
    flags = (["IDL_T_WHOLE"] if t.whole else []) + (["IDL_T_FLAT"] if flat(t) else []) + \
        (["IDL_T_IMAGE"] if image else [])
    forms = [("tlv", t.tlv.c if t.tlv else "nullptr"), ("idr", t.pos.c if t.pos else "nullptr"),
             ("tflags", "|".join(flags) or "0")]
    if image:
        offs = " &&\n              ".join(f"offsetof({c}, {f.name}) == {L.offs[f.name]}" for f in t.fields)
        out.append(f"static_assert(sizeof({c}) == {L.idr_size} &&\n              {offs},\n"
                   f"              \"{n}: host layout is not its IDR image\");")
        if image[0]:
            keep = [1] * L.idr_size
            for o, ln in image[0]:
                keep[o:o + ln] = [0] * ln
            rows = ["  " + ", ".join("0xff" if b else "0" for b in keep[i:i + 16])
                    for i in range(0, len(keep), 16)]
            out.append(f"alignas(8) static const uint8_t keep_{n}[] = {{\n" + ",\n".join(rows) + "};")
        forms += [("keep", f"keep_{n}" if image[0] else "nullptr"), ("nest", f"{image[1]}u")]
    if t.is_union:
        rows = sorted(((d, m) for m in t.members if m.form for d in m.discs), key=lambda r: r[0])
        out.append(f"static const idl_member members_{n}[] = {{")
        for d, m in rows:
            sub = f"&idl_type_{m.sub.name}" if m.sub else "nullptr"
            out.append(f"  {init([('disc', f'{d}u'), ('form', FORM_ENUM[m.form]), ('type', sub)])},")
        if not rows:
            out.append("  {},")
        out.append("};")
        hashed = len(rows) < 0xFFFF  # indices are 16 bits; larger tables take the binary search
        if hashed:
            bits, slots = member_hash(rows)
            out.append(f"static const uint16_t mhash_{n}[] = {{{', '.join(str(x) for x in slots)}}};")
        # the table as described, members not built yet included (reflection only)
        table = sorted(((d, m) for m in t.members if m.stated for d in m.discs), key=lambda r: r[0])
        out.append(f"static const idl_row table_{n}[] = {{")
        for d, m in table:
            name = m.type_name if not m.stated.startswith("scalar") else m.stated
            out.append(f"  {init([('disc', f'{d}u'), ('form', FORM_ENUM[m.stated]), ('built', 1 if m.form else 0), ('type_name', chr(34) + name + chr(34))])},")
        if not table:
            out.append("  {},")
        out.append("};")
        body = common + [("members", f"members_{n}"), ("nmembers", f"{len(rows)}u"),
                         ("disc_off", f"offsetof({c}, {t.disc})"),
                         ("member_off", f"offsetof({c}, {t.storage})"), ("idr_size", idr_size),
                         ("tlv_full", tlv_full), ("disc_name", f'"{t.disc}"'),
                         ("magic_tlv", f"{t.magic[0] if t.magic else 0}u"),
                         ("magic_idr", f"{t.magic[1] if t.magic else 0}u"),
                         ("member_name", f'"{t.storage}"'), ("rows", f"table_{n}"),
                         ("nrows", f"{len(table)}u")] + forms + \
            ([("mhash", f"mhash_{n}"), ("mhash_bits", f"{bits}u")] if hashed else []) + fx_inits(t)
        out.append(f"extern const idl_type idl_type_{n} = {init(body)};")
        return
    out.append(f"static const idl_field fields_{n}[] = {{")
    for f in t.fields:
        flags = (["IDL_F_SIGNED"] if f.signed else []) + [FIELD_FLAGS[x] for x in sorted(f.flags)]
        if f.kind == "bits":
            run, boff = L.bitrun[f.name]
            off, n_ = f"offsetof({c}, {run}) * 8 + {boff}", f.bits
        elif f.kind == "empty":
            off, n_ = "0", f.n
        else:
            off, n_ = f"offsetof({c}, {f.name})", f.n
        _, msub = mask_decl(f)
        row = [("name", f'"{f.name}"'), ("tag", f"{f.tag or 0}u"), ("kind", KINDS[f.kind].enum),
               ("width", f.width), ("flags", "|".join(flags) or "0"), ("n", f"{n_}u"),
               ("off", f"(uint32_t)({off})"),
               ("cnt_off", f"(uint32_t)offsetof({c}, {f.count})" if f.count else "0"),
               ("mw_off", f"(uint32_t)offsetof({c}_mask, w{L.pos[f.name][0]})"),
               ("mbit", f"{L.pos[f.name][1]}u"),
               ("msub_off", f"(uint32_t)offsetof({c}_mask, {msub})" if msub else
                (f"(uint32_t)offsetof({c}_mask, {f.name}_slot)" if KINDS[f.kind].mask in ("slot", "slots") else "0")),
               ("sub", f"&idl_type_{f.sub.name}" if f.sub else "nullptr"),
               ("idr_off", f"{L.offs.get(f.name, 0) if t.pos else 0}u"), ("ctag", f"{f.ctag}u")]
        out.append(f"  {init(row)},")
    out.append("};")
    order = sorted(range(len(t.fields)), key=lambda i: t.fields[i].tag or 0)
    out.append(f"static const uint32_t bytag_{n}[] = {{{', '.join(str(i) for i in order)}}};")
    body = common + [("fields", f"fields_{n}"), ("nfields", f"{len(t.fields)}u"),
                     ("idr_size", idr_size), ("tlv_full", tlv_full), ("by_tag", f"bytag_{n}")]
    tags = [f.tag or 0 for f in t.fields]
    if t.tlv and tags and max(tags) < 4 * len(tags) + 16 and len(tags) < 0xFFFF:
        ix = [0xFFFF] * (max(tags) + 1)  # a decoder's field by tag in one load
        for i in order:
            if ix[tags[i]] == 0xFFFF:
                ix[tags[i]] = i
        out.append(f"static const uint16_t tagix_{n}[] = {{{', '.join(str(x) for x in ix)}}};")
        tag_ix = [("tag_ix", f"tagix_{n}"), ("ntag_ix", f"{len(ix)}u")]
    else:
        tag_ix = []
    if t.codec:
        out.append(f"extern const idl_codec {t.codec};")
        body.append(("codec", f"&{t.codec}"))
    body += forms
    runs = pos_runs(t)
    if runs:
        for k, r in enumerate(runs):
            out.append(f"static const idl_move moves_{n}_{k}[] = {{")
            for host, wire, w, cnt, bits in r[6] or [("0", 0, 0, 0, 0)]:
                out.append(f"  {{(uint32_t)({host}), {wire}u, {cnt}u, {w}, {bits}, 0}},")
            out.append("};")
        out.append(f"static const idl_run runs_{n}[] = {{")
        for k, (first, cnt, a0, a, size, nest, moves) in enumerate(runs):
            out.append(f"  {{{first}u, {cnt}u, {size}u, {a0}, {a}, {nest}, moves_{n}_{k}, {len(moves)}u, "
                       "nullptr, nullptr, 0u, nullptr, 0u},")
        out.append("};")
        body += [("runs", f"runs_{n}"), ("nruns", f"{len(runs)}u")]
    truns = tlv_runs(t)
    if truns:
        for k, (first, cnt, img, moves, needs, hdrs) in enumerate(truns):
            out.append(f"static const idl_move tmoves_{n}_{k}[] = {{")
            for m in moves or [("0", 0, 0, 0, 0)]:
                host, wire, w, cnt_, bits = m[:5]
                out.append(f"  {{(uint32_t)({host}), {wire}u, {cnt_}u, {w}, {bits}, {m[5] if len(m) > 5 else 0}}},")
            out.append("};")
            rows = ["  " + ", ".join(str(b) for b in img[j:j + 24]) for j in range(0, len(img), 24)]
            out.append(f"static const uint8_t timg_{n}_{k}[] = {{\n" + ",\n".join(rows) + "};")
            out.append(f"static const uint32_t tneed_{n}_{k}[] = {{" +
                       ", ".join(f"(uint32_t)({o}), {b}u" for o, b in needs) + "};")
            out.append(f"static const uint32_t thdr_{n}_{k}[] = {{{', '.join(f'{x}u' for x in hdrs)}}};")
        out.append(f"static const idl_run truns_{n}[] = {{")
        for k, (first, cnt, img, moves, needs, hdrs) in enumerate(truns):
            nest = max(tlv_nest(f) for f in t.fields[first:first + cnt])
            out.append(f"  {{{first}u, {cnt}u, {len(img)}u, 1, 1, {nest}, tmoves_{n}_{k}, {len(moves)}u, "
                       f"timg_{n}_{k}, tneed_{n}_{k}, {len(needs)}u, thdr_{n}_{k}, {len(hdrs)}u}},")
        out.append("};")
        body += [("tlv_runs", f"truns_{n}"), ("ntlv_runs", f"{len(truns)}u")]
    body += tag_ix + fx_inits(t)
    out.append(f"extern const idl_type idl_type_{n} = {init(body)};")


def emit_wrappers(t, out):
    c, n = t.cname, t.name
    if t.internal:
        return
    T = f"&idl_type_{n}"
    for pre, d, masked in (("tlv", t.tlv, True), ("idr", t.pos, False)):
        if not d:
            continue
        mp, mc, ma = (f"{c}_mask *m, ", f"const {c}_mask *m, ", "m") if masked else ("", "", "nullptr")
        out.append(f"uint32_t {pre}_encode_{n}_0(const {c} *s, {mc}uint8_t *b, uint32_t l) "
                   f"{{ return idl_encode({d.c}, {T}, s, {ma}, b, l); }}")
        if t.noalloc:  # the type owns nothing: its decoder never allocates
            out.append(f"int32_t {pre}_decode_{n}_0({c} *d, {mp}const uint8_t *b, uint32_t l) "
                       f"{{ return idl_decode({d.c}, {T}, d, {ma}, b, l, nullptr, nullptr); }}")
        else:
            out.append(f"int32_t {pre}_decode_{n}_0({c} *d, {mp}const uint8_t *b, uint32_t l, idl_alloc_fn a, void *x) "
                       f"{{ return idl_decode({d.c}, {T}, d, {ma}, b, l, a, x); }}")
        out.append(f"void {pre}_release_{n}_0({c} *r, {mp}idl_free_fn f, void *x) "
                   f"{{ idl_release({d.c}, {T}, r, {ma}, f, x); }}")
    if t.tlv:
        out.append(f"const uint32_t tlv_rtti_sizeof_{n}_0 = sizeof({c});")
    if t.pos:
        out.append(f"const uint32_t idr_rtti_sizeof_{n}_0 = sizeof({c});")
    if t.tlv:
        out.append(f"const uint32_t tlv_rtti_sizeof_map_{n}_0 = sizeof({c}_mask);")
    out.append("")


def unit_id(path):
    stem = os.path.basename(path)
    if stem.endswith(".idl"):
        stem = stem[:-4]
    return re.sub(r"[^A-Za-z0-9]", "_", stem)


def guard_of(name):
    return "QUARN_" + re.sub(r"[^A-Za-z0-9]", "_", name.split("/")[-1]).upper()


def refs(t):
    """Types a type names: (type, needs its full definition)."""
    if t.is_union:
        return [(m.sub, m.form == "inline") for m in t.members if m.sub]
    return [(f.sub, f.kind in INLINE_SUB) for f in t.fields if f.sub]


def generate_unit(model, unit, out_h, out_cc, include_as, header_of):
    own = [t for t in topo(model.order) if t.file == unit]
    inc_h, inc_cc, fwd = set(), set(), []
    for t in own:
        for s, inline in refs(t):
            if s.file == unit:
                continue
            inc_cc.add(header_of(s.file))
            if inline:
                inc_h.add(header_of(s.file))
            elif s not in fwd:
                fwd.append(s)
    guard = guard_of(include_as)
    h = ["/* Generated by tools/idlgen/idlgen.py; do not edit. */", f"#ifndef {guard}",
         f"#define {guard}", "#include <quarn/idl.h>"]
    h += [f"#include \"{x}\"" for x in sorted(inc_h)]
    h += ["#ifdef __cplusplus", "extern \"C\" {", "#endif", ""]
    # forward names: pointers (record pointers, sequences, envelope bodies) may
    # refer to types defined further down or in another unit
    for t in own + [s for s in fwd if header_of(s.file) not in inc_h]:
        h.append(f"typedef struct {t.cname} {t.cname};")
        h.append(f"typedef struct {t.cname}_mask {t.cname}_mask;")
    h.append("")
    for t in own:
        emit_struct(t, h)
    for t in own:
        emit_protos(t, h)
    h += ["#ifdef __cplusplus", "}", "#endif", f"#endif /* {guard} */", ""]
    cc = ["// Generated by tools/idlgen/idlgen.py; do not edit.", f"#include \"{include_as}\""]
    cc += [f"#include \"{x}\"" for x in sorted(inc_cc - inc_h)]
    cc += ["#include <quarn/idl_fast.h>", "", "#include <cstddef>", "#include <cstring>", "",
           "extern \"C\" {", ""]
    for t in own:
        cc += fx_protos(t)
    cc.append("")
    for t in own:
        emit_desc(t, cc)
        cc.append("")
    for t in own:
        emit_fast(t, cc, unit)
    for t in own:
        emit_wrappers(t, cc)
    cc += ["}  // extern \"C\"", ""]
    write(out_h, "\n".join(h))
    write(out_cc, "\n".join(cc))


def generate_registry(model, files, registry, out_h, out_cc, include_as, header_of, base):
    emitted = [t for t in topo(model.order) if t.file in files]
    guard = guard_of(include_as)
    h = ["/* Generated by tools/idlgen/idlgen.py; do not edit. */", f"#ifndef {guard}",
         f"#define {guard}"]
    h += [f"#include \"{x}\"" for x in ([base] if base else []) + [header_of(f) for f in files]]
    h += ["#ifdef __cplusplus", "extern \"C\" {", "#endif",
          "/* Every type described in these files, for reflection (idl-hex, sweeps). */",
          f"const idl_type *const *{registry}(size_t *count);",
          "#ifdef __cplusplus", "}", "#endif", f"#endif /* {guard} */", ""]
    cc = ["// Generated by tools/idlgen/idlgen.py; do not edit.", f"#include \"{include_as}\"", "",
          "extern \"C\" {", "", f"const idl_type *const *{registry}(size_t *count) {{",
          "  static const idl_type *const all[] = {"]
    cc += [f"    &idl_type_{t.name}," for t in emitted]
    cc += ["  };", "  *count = sizeof all / sizeof all[0];", "  return all;", "}", "",
           "}  // extern \"C\"", ""]
    write(out_h, "\n".join(h))
    write(out_cc, "\n".join(cc))


def write(path, text):
    with open(path, "w") as fh:
        fh.write(text)


def deps_of(model, unit):
    """Description files the unit's output depends on: its own and every file
    whose types its types reach."""
    seen, files, stack = set(), {unit}, [t for t in model.order if t.file == unit]
    while stack:
        t = stack.pop()
        if t.name in seen:
            continue
        seen.add(t.name)
        files.add(t.file)
        stack += [s for s, _ in refs(t)]
    # the absent names its unions mention decide which of their rows are built
    for t in model.order:
        if t.file == unit and t.is_union:
            files |= {model.absent[m.type_name] for m in t.members if m.type_name in model.absent}
    return sorted(files)


# Models built in this process, by their files: a caller that runs main()
# for many units of one folder in forked children builds the model once.
_models = {}


def source_paths(search, wanted):
    """The files a run reads: every description file of the folders searched,
    then those wanted that are not among them."""
    found = sorted(p for d in search for p in glob.glob(os.path.join(d, "*.idl")))
    return found + [p for p in wanted if os.path.abspath(p) not in map(os.path.abspath, found)]


def model_of(paths):
    key = tuple(paths)
    if key not in _models:
        model = parse(paths)
        resolve(model)
        layout_all(model)
        _models[key] = model
    return _models[key]


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("defs", nargs="*")
    ap.add_argument("--import", dest="imports", action="append", default=[],
                    help="description file whose types are referenced but checked elsewhere")
    ap.add_argument("--unit", help="emit the unit of this description file")
    ap.add_argument("--search", action="append", default=[],
                    help="folder whose description files provide the referenced types")
    ap.add_argument("--registry", help="emit the registry NAME of the files given")
    ap.add_argument("--base-header", help="header the registry's header includes first")
    ap.add_argument("--out-h")
    ap.add_argument("--out-cc")
    ap.add_argument("--include-as", help="how the generated source includes the header")
    ap.add_argument("--depfile")
    ap.add_argument("--check", action="store_true", help="only check the stated layouts")
    a = ap.parse_args(argv)
    try:
        if a.check:
            paths = a.imports + a.defs
        else:
            paths = source_paths(a.search, [a.unit] if a.unit else a.defs)
        model = model_of([os.path.abspath(p) for p in paths])

        def header_of(path):
            return f"quarn/rts_idl_{unit_id(path)}.h"

        if a.check:
            mine = [t for t in model.order if t.file not in map(os.path.abspath, a.imports)]
            check(model, mine)
            checks = sum(len(t.expect) + sum(1 for f in getattr(t, "fields", []) if f.idr_at is not None
                                             or f.mask_at is not None) for t in mine)
            print(f"idlgen: {len(mine)} types, {checks} stated figures match")
            return 0
        if not a.out_h or not a.out_cc:
            raise IdlError("--out-h and --out-cc are required")
        if a.unit:
            unit = os.path.abspath(a.unit)
            check(model, [t for t in model.order if t.file == unit])
            generate_unit(model, unit, a.out_h, a.out_cc, a.include_as or header_of(unit), header_of)
            if a.depfile:
                write(a.depfile, f"{os.path.abspath(a.out_h)} {os.path.abspath(a.out_cc)}: "
                      + " ".join(deps_of(model, unit)) + "\n")
        elif a.registry:
            generate_registry(model, [os.path.abspath(p) for p in a.defs], a.registry, a.out_h,
                              a.out_cc, a.include_as, header_of, a.base_header)
        else:
            raise IdlError("--unit, --registry or --check is required")
    except IdlError as e:
        print(f"idlgen: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
