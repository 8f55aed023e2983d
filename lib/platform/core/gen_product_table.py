#!/usr/bin/env python3
"""Writes the compiled product table from catalogue.tsv.

Each text is stored as short pieces (two or three characters) separated by
single NULs and ended by two NULs; product_init_names joins them at run time.
"""
import argparse
import sys

ROWS = 231
COLUMNS = 21


def c_escape(s):
    out = []
    for ch in s:
        if ch in '\\"':
            out.append('\\' + ch)
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            out.append('\\%03o' % ord(ch))
    return ''.join(out)


def pieced(text):
    if text == '-':
        return 'nullptr'
    parts, i, step = [], 0, 2
    while i < len(text):
        parts.append(text[i:i + step])
        i += step
        step = 5 - step
    body = ' "\\0" '.join('"%s"' % c_escape(p) for p in parts) if parts else '""'
    # The literal's own terminator is the second NUL.
    return '%s "\\0"' % body


def plain(text):
    return 'nullptr' if text == '-' else '"%s"' % c_escape(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('catalogue')
    ap.add_argument('out')
    a = ap.parse_args()
    rows = []
    with open(a.catalogue, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            cols = line.split('\t')
            if len(cols) != COLUMNS:
                sys.exit('%s:%d: %d columns, want %d' % (a.catalogue, n, len(cols), COLUMNS))
            rows.append(cols)
    if len(rows) > ROWS - 1:
        sys.exit('%s: %d rows, at most %d fit' % (a.catalogue, len(rows), ROWS - 1))
    if rows[0][0] != '0' or rows[0][6] != 'unknown':
        sys.exit('%s: row 0 must be the unknown row' % a.catalogue)
    lines = ['// Generated from catalogue.tsv by gen_product_table.py.',
             '#include "quarn/product.h"', '',
             'product_info_t product_info_table[PRODUCT_INFO_TABLE_ROWS] = {']
    for c in rows:
        nums = ', '.join(str(int(x, 0)) for x in c[9:20])
        lines.append('    {%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s},' % (
            int(c[0], 0), int(c[1], 0), int(c[2], 0), int(c[3], 0), int(c[4], 0),
            pieced(c[5]), pieced(c[6]), pieced(c[7]), pieced(c[8]), nums, plain(c[20])))
    lines.append('};')
    with open(a.out, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
