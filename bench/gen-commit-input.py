#!/usr/bin/env python3
"""Writes a candidate configuration for a commit run: a "commit-script-input"
document that names the bundled commit script "a.xsl" and holds many
interfaces, a third of them without a description (the script adds one to
each of those). Deterministic for a given count.

Usage: gen-commit-input.py [-n INTERFACES] [-o FILE]   (default 14200, stdout)
"""
import argparse
import sys

HEAD = """<?xml version="1.0"?>
<commit-script-input>
  <configuration>
    <system>
      <host-name>edge1</host-name>
      <scripts>
        <commit>
          <file>
            <name>a.xsl</name>
          </file>
        </commit>
      </scripts>
    </system>
    <interfaces>
"""
TAIL = """    </interfaces>
  </configuration>
</commit-script-input>
"""
KINDS = ("ge", "xe", "et")


def interface(i):
    kind = KINDS[i % len(KINDS)]
    fpc, pic, port = i // 480, (i // 48) % 10, i % 48
    name = "%s-%d/%d/%d" % (kind, fpc, pic, port)
    a, b = (i >> 8) & 0xFF, i & 0xFF
    lines = ["      <interface>", "        <name>%s</name>" % name]
    if i % 3:
        lines.append("        <description>link %d to core-%d port %d</description>" %
                     (i, fpc, port))
    lines += [
        "        <mtu>%d</mtu>" % (9192 if kind != "ge" else 1514),
        "        <unit>",
        "          <name>0</name>",
        "          <family>",
        "            <inet>",
        "              <address>",
        "                <name>10.%d.%d.1/30</name>" % (a, b),
        "              </address>",
        "            </inet>",
        "          </family>",
        "        </unit>",
        "      </interface>",
    ]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", "--interfaces", type=int, default=14200)
    ap.add_argument("-o", "--output", default="-")
    args = ap.parse_args()
    out = sys.stdout if args.output == "-" else open(args.output, "w")
    out.write(HEAD)
    for i in range(args.interfaces):
        out.write(interface(i))
    out.write(TAIL)
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
