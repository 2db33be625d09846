#!/usr/bin/env python3
"""Every thread-local object in the program needs no destructor: the Windows
build frees a thread's emulated TLS block before it runs thread-local
destructors, so one would run on freed memory. A declaration passes when its
type is a scalar or a pointer, or when a static_assert that its type is
trivially destructible follows within three lines."""
import os
import re
import sys

SCALAR = re.compile(r"thread_local\s+(?:static\s+)?(?:const\s+)?(?:unsigned\s+|signed\s+)?"
                    r"(?:bool|char|int|long|short|float|double|size_t|std::size_t|u?int(?:8|16|32|64)_t|"
                    r"std::u?int(?:8|16|32|64)_t)\b|thread_local[^;=({]*\*")


def main(root):
    bad = []
    for folder, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            for i, line in enumerate(lines):
                code = line.split("//")[0]
                if "thread_local" not in code or SCALAR.search(code):
                    continue
                near = "\n".join(lines[max(0, i - 3):i + 4])
                if "is_trivially_destructible" not in near:
                    bad.append("%s:%d: %s" % (os.path.relpath(path, root), i + 1, line.strip()))
    for b in bad:
        print("thread-local object that may need a destructor: " + b)
    print("thread_locals: %d finding(s)" % len(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
