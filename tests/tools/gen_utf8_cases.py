#!/usr/bin/env python3
"""Writes tests/fixtures/utf8_replace_cases.txt: random byte strings biased to
lead, continuation and invalid bytes, each with Python's own
bytes.decode('utf-8', 'replace') re-encoded. One case per line: input hex,
a blank, expected hex ("-" for empty)."""
import os
import random

POOLS = [
    list(range(0x20, 0x7F)),                 # ASCII
    list(range(0x80, 0xC0)),                 # continuation
    list(range(0xC2, 0xF5)),                 # lead bytes
    [0xC0, 0xC1, 0xF5, 0xF8, 0xFE, 0xFF],    # never valid
    [0xE0, 0xED, 0xF0, 0xF4, 0x9F, 0xA0, 0x8F, 0x90],  # range edges
]
VALID = ["é", "€", "😀", "\u07ff", "\uffff", "\U0010ffff", "\ud7ff"]


def one(rng):
    out = bytearray()
    for _ in range(rng.randint(0, 24)):
        r = rng.random()
        if r < 0.15:
            out += rng.choice(VALID).encode("utf-8")
        else:
            out.append(rng.choice(rng.choice(POOLS)))
    return bytes(out)


def main():
    rng = random.Random(20261214)
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "fixtures", "utf8_replace_cases.txt")
    with open(path, "w") as f:
        for _ in range(600):
            b = one(rng)
            want = b.decode("utf-8", "replace").encode("utf-8")
            f.write("%s %s\n" % (b.hex() or "-", want.hex() or "-"))


if __name__ == "__main__":
    main()
