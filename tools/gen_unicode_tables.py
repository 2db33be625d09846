#!/usr/bin/env python3
"""Writes src/api/text/unicode_tables.cpp from the Unicode character database.

Reads UnicodeData.txt, DerivedNormalizationProps.txt and PropList.txt from the
directory given by --ucd (default /usr/share/unicode, Debian's unicode-data),
adds the letters assigned in 15.1 (U+2EBF0..U+2EE5D) and writes the tables
the encoder reads: four for NFC (searched) and per-code-point class flags in
two stages (indexed). Standard library only.

  tools/gen_unicode_tables.py            regenerate the committed file
  tools/gen_unicode_tables.py --check    exit 1 when the committed file differs
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "src", "api", "text", "unicode_tables.cpp")

# Letters assigned in Unicode 15.1 (CJK Unified Ideographs Extension I, Lo).
EXTRA_LETTERS = [(0x2EBF0, 0x2EE5D)]

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3

# Flag bits, as in unicode_tables.h.
FLAG_LETTER, FLAG_NUMBER, FLAG_SPACE, FLAG_NFC_STARTER = 1, 4, 8, 16
BLOCK = 256


def read_unicode_data(path):
    """Yields (first, last, fields); <..., First>/<..., Last> pairs give one range."""
    pending = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split(";")
            cp = int(fields[0], 16)
            name = fields[1]
            if name.endswith(", First>"):
                pending = (cp, fields)
                continue
            if name.endswith(", Last>"):
                if pending is None:
                    raise SystemExit("Last without First at %04X" % cp)
                yield pending[0], cp, pending[1]
                pending = None
                continue
            yield cp, cp, fields
    if pending is not None:
        raise SystemExit("First without Last at %04X" % pending[0])


def read_property(path, prop):
    """Returns the set of code points that have the binary property."""
    out = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            rng, name = [p.strip() for p in line.split(";")[:2]]
            if name != prop:
                continue
            if ".." in rng:
                a, b = rng.split("..")
                out.update(range(int(a, 16), int(b, 16) + 1))
            else:
                out.add(int(rng, 16))
    return out


def ucd_version(path):
    with open(path, encoding="utf-8") as f:
        m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1) if m else "unknown"


def build(ucd):
    letters, numbers = set(), set()
    ccc = {}
    decomp = {}
    for first, last, f in read_unicode_data(os.path.join(ucd, "UnicodeData.txt")):
        gc = f[2]
        cls = int(f[3])
        mapping = f[5].strip()
        cps = range(first, last + 1)
        if gc.startswith("L"):
            letters.update(cps)
        elif gc.startswith("N"):
            numbers.update(cps)
        if cls:
            for cp in cps:
                ccc[cp] = cls
        # Compatibility mappings carry a <tag>; Hangul syllables are computed.
        if mapping and not mapping.startswith("<"):
            if first != last:
                raise SystemExit("mapping on a range at %04X" % first)
            decomp[first] = [int(x, 16) for x in mapping.split()]
    for a, b in EXTRA_LETTERS:
        letters.update(range(a, b + 1))

    norm_props = os.path.join(ucd, "DerivedNormalizationProps.txt")
    exclusions = read_property(norm_props, "Full_Composition_Exclusion")
    nfc_not_yes = read_property(norm_props, "NFC_QC")  # the No and Maybe lines
    white = read_property(os.path.join(ucd, "PropList.txt"), "White_Space")

    decompositions, pool = [], []
    for cp in sorted(decomp):
        if HANGUL_FIRST <= cp <= HANGUL_LAST:
            continue
        decompositions.append((cp, len(pool), len(decomp[cp])))
        pool.extend(decomp[cp])

    classes = []
    for cp in sorted(ccc):
        if classes and classes[-1][1] + 1 == cp and classes[-1][2] == ccc[cp]:
            classes[-1][1] = cp
        else:
            classes.append([cp, cp, ccc[cp]])

    pairs = sorted((m[0], m[1], cp) for cp, m in decomp.items()
                   if len(m) == 2 and cp not in exclusions
                   and not HANGUL_FIRST <= cp <= HANGUL_LAST)

    # NFC starter: class 0 and NFC quick check Yes, so NFC leaves it as it is
    # and never composes it onto what comes before.
    flags = bytearray(0x110000)
    for cps, bit in ((letters, FLAG_LETTER), (numbers, FLAG_NUMBER), (white, FLAG_SPACE)):
        for cp in cps:
            flags[cp] |= bit
    for cp in range(0x110000):
        if cp not in ccc and cp not in nfc_not_yes:
            flags[cp] |= FLAG_NFC_STARTER
    block_of, blocks = {}, []
    index = []
    for first in range(0, 0x110000, BLOCK):
        b = bytes(flags[first:first + BLOCK])
        if b not in block_of:
            block_of[b] = len(blocks)
            blocks.append(b)
        index.append(block_of[b])
    if len(blocks) > 256:
        raise SystemExit("%d flag blocks do not fit a byte index" % len(blocks))

    return {
        "flag_index": index,
        "flag_blocks": b"".join(blocks),
        "decompositions": decompositions,
        "pool": pool,
        "classes": classes,
        "pairs": pairs,
        "version": ucd_version(os.path.join(ucd, "DerivedNormalizationProps.txt")),
    }


def rows(items, fmt, per_line):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append("    " + " ".join(fmt(x) for x in items[i:i + per_line]))
    return "\n".join(lines)


def render(t):
    h = lambda v: "0x%X" % v
    out = []
    out.append("// Generated by tools/gen_unicode_tables.py; do not edit.\n"
               "// Source: Unicode %s character database (UnicodeData.txt,\n"
               "// DerivedNormalizationProps.txt, PropList.txt from Debian's unicode-data),\n"
               "// plus the letter range U+2EBF0..U+2EE5D assigned in Unicode 15.1.\n" % t["version"])
    out.append('#include "text/unicode_tables.h"\n\nnamespace unicode {\n')

    def table(ctype, name, items, fmt, per_line):
        out.append("const %s %s[] = {\n%s\n};\n" % (ctype, name, rows(items, fmt, per_line)))
        out.append("const std::size_t %sCount = %d;\n" % (name, len(items)))

    table("Decomposition", "kDecompositions", t["decompositions"],
          lambda r: "{%s, %d, %d}," % (h(r[0]), r[1], r[2]), 4)
    table("std::uint32_t", "kDecompositionPool", t["pool"], lambda v: h(v) + ",", 8)
    table("CombiningClassRange", "kCombiningClasses", t["classes"],
          lambda r: "{%s, %s, %d}," % (h(r[0]), h(r[1]), r[2]), 4)
    table("CompositionPair", "kCompositionPairs", t["pairs"],
          lambda r: "{%s, %s, %s}," % (h(r[0]), h(r[1]), h(r[2])), 3)
    table("std::uint8_t", "kCharFlagIndex", t["flag_index"], lambda v: "%d," % v, 16)
    table("std::uint8_t", "kCharFlagBlocks", list(t["flag_blocks"]), lambda v: "%d," % v, 16)
    out.append("\n}  // namespace unicode\n")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--out", default=OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    text = render(build(args.ucd))
    if args.check:
        try:
            with open(args.out, encoding="utf-8") as f:
                same = f.read() == text
        except OSError:
            same = False
        if not same:
            print("%s is out of date; run tools/gen_unicode_tables.py" % args.out, file=sys.stderr)
            return 1
        return 0
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
