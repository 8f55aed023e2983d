#!/usr/bin/env python3
"""Seeds of the frame fuzz targets from the conformance tables' images.

seeds.py TABLE_DIR OUT_DIR writes OUT_DIR/<target>/<table>-<line> for every
image with bytes: an envelope or info-union image as it is, the image of a
type that a `kind` or `info` line names wrapped in that union's header, a
TLV16 image behind its type's name and a zero byte (the payload target). Each
seed starts with the targets' steering byte (1: fill a mask); 32 more per
target build a filled member by number. Prints the files, `;`-separated.
"""
import os
import struct
import sys

MAGIC = {"tlv32": 0x5011, "idr": 0x5022}


def hex_bytes(word):
    if "*" in word:
        b, n = word.split("*")
        return bytes.fromhex(b) * int(n, 0)
    return bytes.fromhex(word.replace(":", ""))


def read(path):
    """(dispatch rows, images) of one table file; the harness checks the rest."""
    kinds, infos, images = {}, {}, []
    image = None
    for no, line in enumerate(open(path, encoding="utf-8"), 1):
        w = line.split("#", 1)[0].split()
        if not w:
            continue
        if image is not None:
            if w == ["end"]:
                images.append(image)
                image = None
            elif w[0] == "hex":
                image["hex"] += b"".join(hex_bytes(x) for x in w[1:])
                image["has_hex"] = True
            continue
        if w[0] == "kind" and len(w) == 3:
            kinds.setdefault(w[2], []).append(int(w[1], 0))
        elif w[0] == "info" and len(w) == 3:
            infos.setdefault(w[2], []).append(int(w[1], 0))
        elif w[0] == "image" and len(w) >= 3:
            image = {"type": w[1], "dialect": w[2], "line": no, "hex": b"", "has_hex": False}
    return kinds, infos, images


def main():
    src, out = sys.argv[1], sys.argv[2]
    tables = sorted(f for f in os.listdir(src) if f.endswith(".table"))
    kinds, infos, images = {}, {}, []
    for f in tables:
        k, i, im = read(os.path.join(src, f))
        for t, v in k.items():
            kinds.setdefault(t, []).extend(v)
        for t, v in i.items():
            infos.setdefault(t, []).extend(v)
        images += [(os.path.splitext(f)[0], x) for x in im]
    written = []
    for stem, im in images:
        d, body = im["dialect"], im["hex"]
        if d == "tlv16" and im["has_hex"]:
            # the payload target: the type's name and a zero byte before it
            folder = os.path.join(out, "rtsock_payload_tlv16_fuzz")
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "%s-%d" % (stem, im["line"]))
            with open(path, "wb") as fh:
                fh.write(b"\x01" + im["type"].encode() + b"\x00" + body)
            written.append(path)
        if d not in MAGIC or not im["has_hex"]:
            continue
        seeds = []  # (target, wire bytes)
        if im["type"] == "rts_msg":
            seeds.append(("envelope", body))
        elif im["type"] == "rts_msg_info":
            seeds.append(("info", body))
        for kind in kinds.get(im["type"], []):
            seeds.append(("envelope", struct.pack("<III", MAGIC[d], len(body), kind) + body))
        for info in infos.get(im["type"], []):
            seeds.append(("info", struct.pack("<III", 0, len(body), info) + body))
        for n, (target, wire) in enumerate(seeds):
            folder = os.path.join(out, "rtsock_%s_%s_fuzz" % (target, "tlv" if d == "tlv32" else d))
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "%s-%d-%d" % (stem, im["line"], n))
            with open(path, "wb") as fh:
                fh.write(b"\x01" + wire)
            written.append(path)
    # built records of members (types) picked by number, for every target
    for target, name in (("envelope_tlv", "member"), ("envelope_idr", "member"),
                         ("info_tlv", "member"), ("info_idr", "member"),
                         ("payload_tlv16", "record")):
        folder = os.path.join(out, "rtsock_%s_fuzz" % target)
        os.makedirs(folder, exist_ok=True)
        for k in range(32):
            path = os.path.join(folder, "%s-%d" % (name, k))
            with open(path, "wb") as fh:
                fh.write(bytes([3, k]) + struct.pack("<Q", k))
            written.append(path)
    print(";".join(written))


if __name__ == "__main__":
    main()
