#!/usr/bin/env python3
"""Codec generator: reads .idl description files and emits the C structs, masks,
descriptor tables, exported wrappers and size constants that the codec engine
(lib/rtsock/codec) serves. The description format is documented in docs/codec.md.

Every stated layout figure (idr@, mask=, expect ...) is checked against the layout
computed from the wire rules; a mismatch is an error and fails the build.

  idlgen.py --out-h H --out-cc CC --registry NAME [--import F ...] DEFS...
  idlgen.py --check [--import F ...] DEFS...
"""
import argparse
import re
import sys

SCALARS = {"u8": (1, False), "u16": (2, False), "u32": (4, False), "u64": (8, False),
           "i8": (1, True), "i16": (2, True), "i32": (4, True), "i64": (8, True)}
CTYPE = {(1, False): "uint8_t", (2, False): "uint16_t", (4, False): "uint32_t",
         (8, False): "uint64_t", (1, True): "int8_t", (2, True): "int16_t",
         (4, True): "int32_t", (8, True): "int64_t"}
FIELD_FLAGS = {"flex", "af", "af_lo8"}
TYPE_ATTRS = {"packed"}
DIALECTS = {"tlv32", "idr"}  # dialects the engine implements today


class IdlError(Exception):
    pass


def align(n, a):
    return (n + a - 1) // a * a


class Field:
    def __init__(self, owner, line, where):
        self.owner = owner
        self.where = where
        toks = line.split()
        if len(toks) < 2:
            raise IdlError(f"{where}: field needs a name and a kind")
        self.name = toks[0]
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", self.name):
            raise IdlError(f"{where}: bad field name {self.name!r}")
        kind = toks[1]
        rest = toks[2:]
        self.sub_name = None
        self.n = 0
        self.width = 0
        self.signed = False
        self.bits = 0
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
            self.kind = "bits"
            self.bits = int(b)
            self.width = int(w) // 8
            if not 1 <= self.bits <= 32 or self.bits > self.width * 8:
                raise IdlError(f"{where}: bit-field of {self.bits} bits in a u{w} carrier")
        elif kind == "string":
            self.kind = "string"
        elif kind in ("rec", "ptr", "seq", "pseq", "union"):
            if not rest:
                raise IdlError(f"{where}: {kind} needs a type")
            sub = rest.pop(0)
            m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)(?:\[(\d+)\])?", sub)
            if not m or (m.group(2) and kind != "rec"):
                raise IdlError(f"{where}: bad type reference {sub!r}")
            self.sub_name = m.group(1)
            if m.group(2):
                self.kind = "recarr"
                self.n = int(m.group(2))
                if self.n == 0:
                    raise IdlError(f"{where}: empty record array")
            else:
                self.kind = kind
        elif kind in ("useq", "packed"):
            if not rest or rest[0] not in ("u8", "u16", "u32", "u64"):
                raise IdlError(f"{where}: {kind} needs an element width u8..u64")
            self.kind = kind
            self.width = SCALARS[rest.pop(0)][0]
        else:
            raise IdlError(f"{where}: unknown field kind {kind!r}")
        self.tag = None
        self.count = None
        self.flags = set()
        self.idr_at = None
        self.mask_at = None
        for t in rest:
            if t.startswith("tag="):
                self.tag = int(t[4:], 0)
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
        if self.tag is None:
            raise IdlError(f"{where}: field {self.name} has no tag=")
        if self.tag < 0 or self.tag > 0xFFFFFFFF:
            raise IdlError(f"{where}: tag out of range")
        needs_count = self.kind in ("string", "seq", "pseq", "useq", "packed")
        if needs_count and not self.count:
            raise IdlError(f"{where}: {self.kind} needs count= (or len=) naming its count word")
        if not needs_count and self.count:
            raise IdlError(f"{where}: count= only applies to strings and sequences")
        if self.flags & {"flex", "af", "af_lo8"} and self.kind != "scalar":
            raise IdlError(f"{where}: flex/af apply to scalars only")
        if "af" in self.flags and self.width not in (1, 4):
            raise IdlError(f"{where}: af wants a u8 or u32 field")
        if "af_lo8" in self.flags and self.width != 2:
            raise IdlError(f"{where}: af_lo8 wants a u16 field")
        self.sub = None


class Type:
    is_union = False

    def __init__(self, name, attrs, where, file):
        self.name = name
        self.where = where
        self.file = file
        self.fields = []
        self.expect = {}
        self.packed = False
        self.cname = name
        self.dialects = {"tlv32", "idr"}
        for a in attrs:
            if a == "packed":
                self.packed = True
            elif a.startswith("cname="):
                self.cname = a[6:]
            elif a.startswith("dialects="):
                self.dialects = set(a[9:].split(","))
                bad = self.dialects - DIALECTS
                if bad:
                    raise IdlError(f"{where}: dialect(s) {sorted(bad)} not implemented by the engine")
            else:
                raise IdlError(f"{where}: unknown type attribute {a!r}")


class Member:
    def __init__(self, discs, type_name, form, as_name):
        self.discs = discs
        self.type_name = type_name
        self.form = form  # inline, pointer, scalar32, scalar16; None: no member (yet)
        self.stated = form  # the form as described, kept when the member type is absent
        self.as_name = as_name
        self.sub = None


class Union(Type):
    is_union = True

    def __init__(self, name, attrs, where, file):
        self.disc = None
        self.magic = None
        self.storage = "u"
        rest = []
        for a in attrs:
            if a.startswith("disc="):
                self.disc = a[5:]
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
        if self.packed:
            raise IdlError(f"{where}: a union cannot be packed")
        if not self.disc:
            raise IdlError(f"{where}: union needs disc=FIELD")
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


def parse_files(paths, imported):
    types = {}
    absent = set()
    order = []
    for path in paths:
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
                    if name in types or name in absent:
                        raise IdlError(f"{where}: {name} defined twice")
                    cls = Type if toks[0] == "type" else Union
                    cur = cls(name, toks[2:], where, path)
                    cur.imported = path in imported
                elif toks[0] == "absent":
                    for n in toks[1:]:
                        absent.add(n)
                else:
                    raise IdlError(f"{where}: unknown keyword {toks[0]!r}")
                continue
            if toks[0] == "end":
                types[cur.name] = cur
                order.append(cur)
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
                mt = toks[1]
                form = "inline"
                as_name = None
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
    for n in absent:
        if n in types:
            raise IdlError(f"{n} is both absent and defined")
    return types, absent, order


def resolve(types, absent):
    for t in types.values():
        if t.is_union:
            seen = {}
            for m in t.members:
                if m.form in ("inline", "pointer"):
                    if m.type_name in absent:
                        m.form = None  # not built yet: treated as unknown
                    elif m.type_name not in types:
                        raise IdlError(f"{t.where}: union member {m.type_name} is not defined")
                    else:
                        m.sub = types[m.type_name]
                        if m.sub.is_union:
                            raise IdlError(f"{t.where}: a union member cannot be a union")
                if t.magic and m.stated not in ("pointer", None):
                    raise IdlError(f"{t.where}: an envelope (magic=) holds its bodies by pointer")
                for d in m.discs:
                    if d in seen:
                        raise IdlError(f"{t.where}: discriminant {d} listed twice")
                    if not 0 <= d <= 0xFFFFFFFE:
                        raise IdlError(f"{t.where}: discriminant {d} out of range")
                    seen[d] = m
            continue
        if not t.fields:
            raise IdlError(f"{t.where}: type {t.name} has no fields")
        names = set()
        tags = set()
        counts = {}
        for f in t.fields:
            if f.name in names:
                raise IdlError(f"{f.where}: field {f.name} twice")
            names.add(f.name)
            if f.tag in tags:
                raise IdlError(f"{f.where}: tag {f.tag} twice in {t.name}")
            tags.add(f.tag)
            if f.count:
                if f.count in counts or f.count in names:
                    raise IdlError(f"{f.where}: count word {f.count} clashes")
                counts[f.count] = f
            if f.sub_name:
                if f.sub_name in absent:
                    raise IdlError(f"{f.where}: {f.sub_name} is not built yet; only union members may be absent")
                if f.sub_name not in types:
                    raise IdlError(f"{f.where}: unknown type {f.sub_name}")
                f.sub = types[f.sub_name]
                if f.kind == "union" and not f.sub.is_union:
                    raise IdlError(f"{f.where}: {f.sub_name} is not a union")
                if f.kind in ("rec", "ptr", "recarr") and f.sub.is_union:
                    raise IdlError(f"{f.where}: {f.sub_name} is a union: use 'union' (or seq/pseq of it)")
        for c in counts:
            if c in names:
                raise IdlError(f"{t.where}: count word {c} clashes with a field")
    # cycles through inline nesting are impossible in C; reject them
    state = {}

    def visit(t, stack):
        if state.get(t.name) == 2:
            return
        if state.get(t.name) == 1:
            raise IdlError(f"{t.where}: {t.name} contains itself: {' -> '.join(stack)}")
        state[t.name] = 1
        subs = []
        if t.is_union:
            subs = [m.sub for m in t.members if m.form == "inline"]
        else:
            subs = [f.sub for f in t.fields if f.kind in ("rec", "recarr", "union")]
        for s in subs:
            visit(s, stack + [s.name])
        state[t.name] = 2

    for t in types.values():
        visit(t, [t.name])


# ---- layout computed from the wire rules --------------------------------------------------

def owns(t, memo={}):
    if t.name in memo:
        return memo[t.name]
    memo[t.name] = False
    if t.is_union:
        r = any(m.form == "pointer" or (m.form == "inline" and owns(m.sub)) for m in t.members)
    else:
        r = False
        for f in t.fields:
            if f.kind in ("string", "ptr", "seq", "pseq", "useq", "packed"):
                r = True
            elif f.kind in ("rec", "recarr", "union") and owns(f.sub):
                r = True
    memo[t.name] = r
    return r


def member_for(u, disc):
    for m in u.members:
        if disc in m.discs and m.form:
            return m
    return None


def idr_layout(t):
    """IDR offsets of every field and the size, with every variable part empty."""
    if t.is_union:
        m = member_for(t, 0)
        size = 12
        if m and m.form == "inline":
            size += idr_layout(m.sub)[1]
        elif m and m.form in ("scalar32", "scalar16"):
            size += 4
        return {}, size
    off = 0
    offs = {}
    for f in t.fields:
        if f.kind in ("scalar", "array", "bits"):
            off = align(off, min(f.width, 4))
            offs[f.name] = off
            off += f.width * (f.n if f.kind == "array" else 1)
        elif f.kind in ("string", "seq", "pseq", "useq", "packed"):
            off = align(off, 4)
            offs[f.name] = off
            off += 4
        elif f.kind in ("rec", "ptr", "union"):
            off = align(off, 4)
            offs[f.name] = off
            off += idr_layout(f.sub)[1]
        elif f.kind == "recarr":
            off = align(off, 4)
            offs[f.name] = off
            off += f.n * idr_layout(f.sub)[1]
    return offs, align(off, 4)


def tlv_full(t):
    """TLV size of a zeroed record encoded with no mask."""
    if t.is_union:
        m = member_for(t, 0)
        if m and m.form == "inline":
            return 12 + tlv_full(m.sub)
        if m and m.form in ("scalar32", "scalar16"):
            return 12 + 12
        return 12
    total = 0
    for f in t.fields:
        if f.kind == "scalar":
            total += 8 + align(f.width, 4)
        elif f.kind == "bits":
            total += 8 + align(f.width, 4)
        elif f.kind == "array":
            total += 8 + align(f.width * f.n, 4)
        elif f.kind in ("string", "packed"):
            total += 8
        elif f.kind in ("seq", "pseq", "useq", "ptr"):
            pass
        elif f.kind in ("rec", "union"):
            total += 8 + tlv_full(f.sub)
        elif f.kind == "recarr":
            total += f.n * (8 + tlv_full(f.sub))
    return total


def mask_members(t):
    """Flattened member count of the mask and each field's (member, bit)."""
    if t.is_union:
        n = 0
        for m in t.members:
            if m.form == "inline":
                n = max(n, mask_members(m.sub)[0])
            elif m.form:
                n = max(n, 1)
        return max(n, 1), {}
    pos = {}
    k = 0
    bit = 0
    open_word = False
    for f in t.fields:
        if not open_word:
            open_word = True
            bit = 0
        pos[f.name] = (k, bit)
        bit += 1
        nested = 0
        if f.kind in ("rec", "ptr", "union"):
            nested = mask_members(f.sub)[0]
        elif f.kind == "recarr":
            nested = f.n * mask_members(f.sub)[0]
        elif f.kind in ("seq", "pseq", "useq"):
            nested = 1
        if nested or bit == 32:
            k += 1 + nested
            open_word = False
    if open_word:
        k += 1
    return k, pos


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


def check_expectations(t):
    errors = []
    offs, size = idr_layout(t)
    if not t.is_union:
        _, pos = mask_members(t)
        for f in t.fields:
            if f.idr_at is not None and offs[f.name] != f.idr_at:
                errors.append(f"{f.where}: {t.name}.{f.name}: stated idr@{f.idr_at}, computed {offs[f.name]}")
            if f.mask_at is not None and pos[f.name] != f.mask_at:
                errors.append(f"{f.where}: {t.name}.{f.name}: stated mask=M{f.mask_at[0]}.{f.mask_at[1]}, "
                              f"computed M{pos[f.name][0]}.{pos[f.name][1]}")
    for k, (v, where) in t.expect.items():
        if k in UNION_EXPECT_KEYS:
            got = union_counts(t)[k]
            if int(v, 0) != got:
                errors.append(f"{where}: {t.name}: stated {k}={v}, computed {got}")
        elif k == "idr_size" and int(v, 0) != size:
            errors.append(f"{where}: {t.name}: stated idr_size={v}, computed {size}")
        elif k == "tlv_full" and int(v, 0) != tlv_full(t):
            errors.append(f"{where}: {t.name}: stated tlv_full={v}, computed {tlv_full(t)}")
        elif k == "mask_members" and int(v, 0) != mask_members(t)[0]:
            errors.append(f"{where}: {t.name}: stated mask_members={v}, computed {mask_members(t)[0]}")
        elif k == "tlv_tags":
            if t.is_union:
                errors.append(f"{where}: tlv_tags applies to records")
                continue
            stated = []
            for part in v.split(","):
                if "-" in part:
                    a, b = part.split("-")
                    stated.extend(range(int(a), int(b) + 1))
                else:
                    stated.append(int(part))
            actual = [f.tag for f in t.fields]
            if stated != actual:
                errors.append(f"{where}: {t.name}: stated tag order differs from declaration order "
                              f"(first difference at position "
                              f"{next((i for i, (a, b) in enumerate(zip(stated, actual)) if a != b), min(len(stated), len(actual)))})")
    return errors


# ---- emission -------------------------------------------------------------------------------

def topo(types):
    out = []
    seen = set()

    def visit(t):
        if t.name in seen:
            return
        seen.add(t.name)
        if t.is_union:
            for m in t.members:
                if m.form == "inline":
                    visit(m.sub)
        else:
            for f in t.fields:
                if f.kind in ("rec", "recarr", "union"):
                    visit(f.sub)
        out.append(t)

    for t in types:
        visit(t)
    return out


def member_cname(m):
    return m.as_name or ("s32" if m.form == "scalar32" else "s16" if m.form == "scalar16" else m.type_name)


def union_slots(u):
    """Distinct storage slots of a union: (cname, form, sub)."""
    slots = []
    seen = {}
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


def emit_struct(t, out):
    c = t.cname
    if t.is_union and t.magic:
        # an envelope: every body is held by pointer, so one untyped slot serves them all
        out.append(f"typedef struct {c} {{\n  uint32_t {t.disc};\n  void *{t.storage};\n}} {c};\n")
        out.append(f"typedef struct {c}_mask {{\n  void *{t.storage};\n}} {c}_mask;\n")
        return
    if t.is_union:
        out.append(f"typedef struct {c} {{\n  uint32_t {t.disc};\n  union {{")
        slots = union_slots(t)
        for name, form, sub in slots:
            if form == "inline":
                out.append(f"    {sub.cname} {name};")
            elif form == "pointer":
                out.append(f"    {sub.cname} *{name};")
            elif form == "scalar32":
                out.append(f"    uint32_t {name};")
            else:
                out.append(f"    uint16_t {name};")
        if not slots:
            out.append("    uint32_t none_;")
        out.append(f"  }} {t.storage};\n}} {c};\n")
        out.append(f"typedef struct {c}_mask {{\n  union {{")
        for name, form, sub in slots:
            if form == "inline":
                out.append(f"    {sub.cname}_mask {name};")
            elif form == "pointer":
                out.append(f"    {sub.cname}_mask *{name};")
            else:
                out.append(f"    uint32_t {name};")
        if not slots:
            out.append("    uint32_t none_;")
        out.append(f"  }} {t.storage};\n}} {c}_mask;\n")
        return
    packed = " __attribute__((packed))" if t.packed else ""
    out.append(f"typedef struct{packed} {c} {{")
    bitrun = None
    t.bitruns = []
    for f in t.fields:
        if f.kind == "bits":
            if bitrun is None:
                bitrun = [f"bits{len(t.bitruns)}_", 0]
                t.bitruns.append(bitrun)
            f.bitrun = bitrun[0]
            f.bitoff = bitrun[1]
            bitrun[1] += f.bits
            continue
        if bitrun is not None:
            out.append(f"  uint8_t {bitrun[0]}[{(bitrun[1] + 7) // 8}];")
            bitrun = None
        if f.kind in ("scalar",):
            out.append(f"  {CTYPE[(f.width, f.signed)]} {f.name};")
        elif f.kind == "array":
            out.append(f"  {CTYPE[(f.width, False)]} {f.name}[{f.n}];")
        elif f.kind == "string":
            out.append(f"  uint8_t *{f.name};\n  uint32_t {f.count};")
        elif f.kind == "rec":
            out.append(f"  {f.sub.cname} {f.name};")
        elif f.kind == "ptr":
            out.append(f"  {f.sub.cname} *{f.name};")
        elif f.kind == "recarr":
            out.append(f"  {f.sub.cname} {f.name}[{f.n}];")
        elif f.kind == "seq":
            out.append(f"  {f.sub.cname} *{f.name};\n  uint32_t {f.count};")
        elif f.kind == "pseq":
            out.append(f"  {f.sub.cname} **{f.name};\n  uint32_t {f.count};")
        elif f.kind in ("useq", "packed"):
            out.append(f"  {CTYPE[(f.width, False)]} *{f.name};\n  uint32_t {f.count};")
        elif f.kind == "union":
            out.append(f"  {f.sub.cname} {f.name};")
    if bitrun is not None:
        out.append(f"  uint8_t {bitrun[0]}[{(bitrun[1] + 7) // 8}];")
    out.append(f"}} {c};\n")
    # mask: bit words are named after their member number (M<k> -> w<k>)
    out.append(f"typedef struct {c}_mask {{")
    _, pos = mask_members(t)
    open_word = None
    for f in t.fields:
        k, bit = pos[f.name]
        if open_word != k:
            out.append(f"  uint32_t w{k};")
            open_word = k
        f.mword = f"w{k}"
        f.mbit = bit
        f.msub = None
        if f.kind in ("rec", "ptr", "union"):
            out.append(f"  {f.sub.cname}_mask {f.name}_mask;")
            f.msub = f"{f.name}_mask"
        elif f.kind == "recarr":
            out.append(f"  {f.sub.cname}_mask {f.name}_mask[{f.n}];")
            f.msub = f"{f.name}_mask"
        elif f.kind in ("seq", "pseq"):
            out.append(f"  {f.sub.cname}_mask *{f.name}_emask;")
            f.msub = f"{f.name}_emask"
        elif f.kind == "useq":
            out.append(f"  uint32_t *{f.name}_emask;")
            f.msub = f"{f.name}_emask"
    out.append(f"}} {c}_mask;\n")
    # accessors of bit-fields
    for f in t.fields:
        if f.kind == "bits":
            out.append(f"static inline uint32_t {c}_get_{f.name}(const {c} *r) {{ "
                       f"return idl_bits_get(r->{f.bitrun}, {f.bitoff}, {f.bits}); }}")
            out.append(f"static inline void {c}_set_{f.name}({c} *r, uint32_t v) {{ "
                       f"idl_bits_set(r->{f.bitrun}, {f.bitoff}, {f.bits}, v); }}")
    out.append("")


def emit_protos(t, out):
    c, n = t.cname, t.name
    out.append(f"uint32_t tlv_encode_{n}_0(const {c} *src, const {c}_mask *mask, uint8_t *buf, uint32_t len);")
    out.append(f"int32_t tlv_decode_{n}_0({c} *dst, {c}_mask *mask, const uint8_t *buf, uint32_t len, "
               f"idl_alloc_fn alloc, void *ctx);")
    out.append(f"void tlv_release_{n}_0({c} *rec, {c}_mask *mask, idl_free_fn fr, void *ctx);")
    out.append(f"uint32_t idr_encode_{n}_0(const {c} *src, uint8_t *buf, uint32_t len);")
    out.append(f"int32_t idr_decode_{n}_0({c} *dst, const uint8_t *buf, uint32_t len, idl_alloc_fn alloc, void *ctx);")
    out.append(f"void idr_release_{n}_0({c} *rec, idl_free_fn fr, void *ctx);")
    out.append(f"extern const uint32_t tlv_rtti_sizeof_{n}_0, tlv_rtti_sizeof_map_{n}_0, idr_rtti_sizeof_{n}_0;")
    out.append(f"extern const idl_type idl_type_{n};\n")


KIND_ENUM = {"scalar": "IDL_K_SCALAR", "array": "IDL_K_ARRAY", "string": "IDL_K_STRING",
             "rec": "IDL_K_REC", "ptr": "IDL_K_PTR", "recarr": "IDL_K_RECARR", "seq": "IDL_K_SEQ",
             "pseq": "IDL_K_PSEQ", "useq": "IDL_K_USEQ", "packed": "IDL_K_PACKED",
             "union": "IDL_K_UNION", "bits": "IDL_K_BITS"}
FORM_ENUM = {"inline": "IDL_M_INLINE", "pointer": "IDL_M_POINTER", "scalar32": "IDL_M_SCALAR32",
             "scalar16": "IDL_M_SCALAR16"}


def emit_desc(t, out):
    c, n = t.cname, t.name
    offs, idr_size = idr_layout(t)
    idr_min = max(idr_size, 4)
    own = "1" if owns(t) else "0"
    if t.is_union:
        rows = []
        for m in t.members:
            if not m.form:
                continue
            for d in m.discs:
                rows.append((d, m))
        rows.sort(key=lambda r: r[0])
        out.append(f"static const idl_member members_{n}[] = {{")
        for d, m in rows:
            sub = f"&idl_type_{m.sub.name}" if m.sub else "nullptr"
            out.append(f"  {{{d}u, {FORM_ENUM[m.form]}, {sub}}},")
        if not rows:
            out.append("  {0u, 0, nullptr},")
        out.append("};")
        # the table as described, members not built yet included (reflection only)
        table = sorted(((d, m) for m in t.members if m.stated for d in m.discs), key=lambda r: r[0])
        out.append(f"static const idl_row table_{n}[] = {{")
        for d, m in table:
            name = m.type_name if not m.stated.startswith("scalar") else m.stated
            out.append(f"  {{{d}u, {FORM_ENUM[m.stated]}, {1 if m.form else 0}, \"{name}\"}},")
        if not table:
            out.append("  {0u, 0, 0, nullptr},")
        out.append("};")
        out.append(f"extern const idl_type idl_type_{n} = {{\"{n}\", 1, {own}, sizeof({c}), sizeof({c}_mask), "
                   f"{idr_min}u, nullptr, 0, members_{n}, {len(rows)}u, offsetof({c}, {t.disc}), "
                   f"offsetof({c}, {t.storage}), {idr_size}u, {tlv_full(t)}u, \"{t.disc}\", "
                   f"{t.magic[0] if t.magic else 0}u, {t.magic[1] if t.magic else 0}u, nullptr, "
                   f"\"{t.storage}\", table_{n}, {len(table)}u, nullptr}};")
        return
    out.append(f"static const idl_field fields_{n}[] = {{")
    for f in t.fields:
        flags = []
        if f.signed:
            flags.append("IDL_F_SIGNED")
        if "flex" in f.flags:
            flags.append("IDL_F_FLEX")
        if "af" in f.flags:
            flags.append("IDL_F_AF")
        if "af_lo8" in f.flags:
            flags.append("IDL_F_AF_LO8")
        flags = "|".join(flags) or "0"
        if f.kind == "bits":
            off = f"offsetof({c}, {f.bitrun}) * 8 + {f.bitoff}"
            n_ = f.bits
        else:
            off = f"offsetof({c}, {f.name})"
            n_ = f.n
        cnt = f"offsetof({c}, {f.count})" if f.count else "0"
        msub = f"offsetof({c}_mask, {f.msub})" if f.msub else "0"
        sub = f"&idl_type_{f.sub.name}" if f.sub else "nullptr"
        stated = offs[f.name]
        out.append(f"  {{\"{f.name}\", {f.tag}u, {KIND_ENUM[f.kind]}, {f.width}, {flags}, {n_}u, "
                   f"(uint32_t)({off}), (uint32_t)({cnt}), (uint32_t)offsetof({c}_mask, {f.mword}), "
                   f"{f.mbit}u, (uint32_t)({msub}), {sub}, {stated}u}},")
    out.append("};")
    order = sorted(range(len(t.fields)), key=lambda i: t.fields[i].tag)
    out.append(f"static const uint32_t bytag_{n}[] = {{{', '.join(str(i) for i in order)}}};")
    out.append(f"extern const idl_type idl_type_{n} = {{\"{n}\", 0, {own}, sizeof({c}), sizeof({c}_mask), "
               f"{idr_min}u, fields_{n}, {len(t.fields)}u, nullptr, 0, 0, 0, {idr_size}u, {tlv_full(t)}u, nullptr, 0, 0, "
               f"bytag_{n}, nullptr, nullptr, 0, nullptr}};")


def emit_wrappers(t, out):
    c, n = t.cname, t.name
    T = f"&idl_type_{n}"
    out.append(f"uint32_t tlv_encode_{n}_0(const {c} *s, const {c}_mask *m, uint8_t *b, uint32_t l) "
               f"{{ return idl_tlv_encode({T}, s, m, b, l); }}")
    out.append(f"int32_t tlv_decode_{n}_0({c} *d, {c}_mask *m, const uint8_t *b, uint32_t l, idl_alloc_fn a, void *x) "
               f"{{ return idl_tlv_decode({T}, d, m, b, l, a, x); }}")
    out.append(f"void tlv_release_{n}_0({c} *r, {c}_mask *m, idl_free_fn f, void *x) "
               f"{{ idl_tlv_release({T}, r, m, f, x); }}")
    out.append(f"uint32_t idr_encode_{n}_0(const {c} *s, uint8_t *b, uint32_t l) "
               f"{{ return idl_idr_encode({T}, s, b, l); }}")
    out.append(f"int32_t idr_decode_{n}_0({c} *d, const uint8_t *b, uint32_t l, idl_alloc_fn a, void *x) "
               f"{{ return idl_idr_decode({T}, d, b, l, a, x); }}")
    out.append(f"void idr_release_{n}_0({c} *r, idl_free_fn f, void *x) {{ idl_idr_release({T}, r, f, x); }}")
    out.append(f"const uint32_t tlv_rtti_sizeof_{n}_0 = sizeof({c});")
    out.append(f"const uint32_t idr_rtti_sizeof_{n}_0 = sizeof({c});")
    out.append(f"const uint32_t tlv_rtti_sizeof_map_{n}_0 = sizeof({c}_mask);\n")


def generate(types, order, out_h, out_cc, registry, header_name, imports_h):
    emitted = [t for t in topo(order) if not t.imported]
    guard = "QUARN_" + re.sub(r"[^A-Za-z0-9]", "_", header_name.split("/")[-1]).upper()
    h = [f"/* Generated by tools/idlgen/idlgen.py; do not edit. */",
         f"#ifndef {guard}", f"#define {guard}", "#include <quarn/idl.h>"]
    h += [f"#include \"{x}\"" for x in imports_h]
    h += ["#ifdef __cplusplus", "extern \"C\" {", "#endif", ""]
    # forward names: pointers (record pointers, sequences, envelope bodies) may
    # refer to types defined further down
    for t in emitted:
        h.append(f"typedef struct {t.cname} {t.cname};")
        h.append(f"typedef struct {t.cname}_mask {t.cname}_mask;")
    h.append("")
    for t in emitted:
        emit_struct(t, h)
    for t in emitted:
        emit_protos(t, h)
    h.append(f"/* Every type described in this library, for reflection (idl-hex, sweeps). */")
    h.append(f"const idl_type *const *{registry}(size_t *count);")
    h += ["#ifdef __cplusplus", "}", "#endif", f"#endif /* {guard} */", ""]
    cc = ["// Generated by tools/idlgen/idlgen.py; do not edit.", f"#include \"{header_name}\"",
          "#include <cstddef>", "", "extern \"C\" {", ""]
    for t in emitted:
        emit_desc(t, cc)
        cc.append("")
    for t in emitted:
        emit_wrappers(t, cc)
    cc.append(f"const idl_type *const *{registry}(size_t *count) {{")
    cc.append("  static const idl_type *const all[] = {")
    for t in emitted:
        cc.append(f"    &idl_type_{t.name},")
    cc.append("  };")
    cc.append("  *count = sizeof all / sizeof all[0];")
    cc.append("  return all;")
    cc.append("}")
    cc += ["", "}  // extern \"C\"", ""]
    for path, text in ((out_h, "\n".join(h)), (out_cc, "\n".join(cc))):
        with open(path, "w") as fh:
            fh.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("defs", nargs="+")
    ap.add_argument("--import", dest="imports", action="append", default=[],
                    help="description file whose types are referenced but emitted elsewhere")
    ap.add_argument("--import-header", action="append", default=[])
    ap.add_argument("--out-h")
    ap.add_argument("--out-cc")
    ap.add_argument("--registry", default="rts_idl_types")
    ap.add_argument("--include-as", help="how the generated source includes the header")
    ap.add_argument("--check", action="store_true", help="only check the stated layouts")
    a = ap.parse_args()
    try:
        types, absent, order = parse_files(a.imports + a.defs, set(a.imports))
        resolve(types, absent)
        errors = []
        for t in order:
            if not t.imported:
                errors += check_expectations(t)
        if errors:
            raise IdlError("stated layout differs from the computed one:\n  " + "\n  ".join(errors))
        if a.check:
            n = sum(1 for t in order if not t.imported)
            checks = sum(len(t.expect) + sum(1 for f in getattr(t, "fields", []) if f.idr_at is not None
                                             or f.mask_at is not None) for t in order if not t.imported)
            print(f"idlgen: {n} types, {checks} stated figures match")
            return 0
        if not a.out_h or not a.out_cc:
            raise IdlError("--out-h and --out-cc are required")
        # imported types need their mask field names too
        scratch = []
        for t in topo(order):
            if t.imported:
                emit_struct(t, scratch)
        import os
        generate(types, order, a.out_h, a.out_cc, a.registry, a.include_as or os.path.basename(a.out_h),
                 a.import_header)
    except IdlError as e:
        print(f"idlgen: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
