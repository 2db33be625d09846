#!/usr/bin/env python3
"""Checks that the #include lines under src/api/ follow the layers.

Each folder may include itself, the folders listed for it, base, platform
and config, and the single headers EXCEPTIONS names for it. Exits 1 and lists each include that runs against the arrows.
Usage: include_arrows.py [SRC_API_DIR]
"""
import os
import re
import sys

ALLOWED = {
    "base": set(),
    "platform": set(),
    "config": set(),
    "http": set(),
    "text": set(),
    "tokenizer": {"text"},
    "image": {"tokenizer", "text"},
    "prompt": {"image", "tokenizer", "text"},
    "engine": {"prompt", "image", "tokenizer", "text", "http"},
    "endpoints": {"engine", "prompt", "image", "tokenizer", "text", "http"},
    "ops": {"endpoints", "engine", "prompt", "image", "tokenizer", "text", "http"},
    "app": None,  # the program: uses everything
}
EVERYONE = {"base", "platform", "config"}
# Single includes that cross the layers on purpose, with the reason.
EXCEPTIONS = {
    # UTF-16 conversion uses the inline UTF-8 steps; platform links no tavrin_text code.
    ("platform", "text/utf8.h"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([a-z_0-9]+)/[^"]*)"')


def check(root):
    faults = []
    folders = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    for folder in folders:
        if folder == "static":
            continue
        if folder not in ALLOWED:
            faults.append(f"{folder}/: a folder the layer table does not know")
            continue
        allowed = ALLOWED[folder]
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or allowed is None:
                            continue
                        target = m.group(2)
                        if target == folder or target in allowed or target in EVERYONE:
                            continue
                        if (folder, m.group(1)) in EXCEPTIONS:
                            continue
                        rel = os.path.relpath(path, root)
                        faults.append(f"{rel}:{number}: {folder}/ may not include {target}/")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "src", "api")
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layers")
        return 1
    print("includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
