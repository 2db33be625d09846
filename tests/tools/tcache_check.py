#!/usr/bin/env python3
"""Checks a token-cache file, or writes crafted ones for load tests.

  tcache_check.py [--vocab N] FILE       validate; exit 0 when good
  tcache_check.py --craft DIR --vocab N  write crafted files into DIR

Layout (little-endian): 8-byte magic "GDTC1\\0\\0\\0", u32 version 2,
u32 vocabulary size, u64 count, then count entries of u64 n and n int32 ids.
"""
import os
import struct
import sys

MAGIC = b"GDTC1\0\0\0"
HEAD = struct.Struct("<8sIIQ")


def check(path, vocab=None):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEAD.size:
        return "short header"
    magic, version, file_vocab, count = HEAD.unpack_from(data, 0)
    if magic != MAGIC:
        return "bad magic"
    if version != 2:
        return "bad version %d" % version
    if vocab is not None and file_vocab != vocab:
        return "vocabulary %d, expected %d" % (file_vocab, vocab)
    if count > 256:
        return "count %d above 256" % count
    pos = HEAD.size
    for k in range(count):
        if pos + 8 > len(data):
            return "entry %d: no size" % k
        (n,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        if n < 1:
            return "entry %d: no ids" % k
        if pos + 4 * n > len(data):
            return "entry %d: %d ids announced, %d bytes left" % (k, n, len(data) - pos)
        ids = struct.unpack_from("<%di" % n, data, pos)
        pos += 4 * n
        for i in ids:
            if i < 0 or i >= file_vocab:
                return "entry %d: id %d outside [0, %d)" % (k, i, file_vocab)
    if pos != len(data):
        return "%d bytes after the last entry" % (len(data) - pos)
    return None


def head(count, vocab, version=2, magic=MAGIC):
    return HEAD.pack(magic, version, vocab, count)


def entry(ids):
    return struct.pack("<Q", len(ids)) + struct.pack("<%di" % len(ids), *ids)


def craft(d, vocab):
    files = {
        "count257.bin": head(257, vocab) + entry([1]),
        "empty.bin": b"",
        "cut_third.bin": head(3, vocab) + entry([1, 2]) + entry([3]) + entry([4, 5, 6])[:14],
        "huge_n.bin": head(2, vocab) + entry([1]) + struct.pack("<Q", 1 << 61) + struct.pack("<i", 1),
        "negative_id.bin": head(2, vocab) + entry([1]) + entry([2, -1]),
        "good.bin": head(2, vocab) + entry([1, 2, 3]) + entry([4]),
    }
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def main(argv):
    vocab = None
    craft_dir = None
    args = []
    i = 0
    while i < len(argv):
        if argv[i] == "--vocab":
            vocab = int(argv[i + 1])
            i += 2
        elif argv[i] == "--craft":
            craft_dir = argv[i + 1]
            i += 2
        else:
            args.append(argv[i])
            i += 1
    if craft_dir is not None:
        if vocab is None:
            print("--craft needs --vocab", file=sys.stderr)
            return 2
        craft(craft_dir, vocab)
        return 0
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    err = check(args[0], vocab)
    if err:
        print("%s: %s" % (args[0], err))
        return 1
    print("%s: ok" % args[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
