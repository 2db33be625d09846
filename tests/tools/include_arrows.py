#!/usr/bin/env python3
"""Checks that the #include lines under src/api/ follow the layers.

Each folder may include itself and exactly the folders ALLOWED lists for it,
plus the single headers EXCEPTIONS names for it. Both forms are read: an
include "folder/..." and an include <folder/...> that names a folder here.
Faults, each listed, exit 1: an include against the arrows, an include that
climbs with "..", another folder's *_internal.h, an arrow no include uses, a
cycle between folders, and a tavrin_<folder> library whose CMake links differ
from the folder's arrows (an exception's folder is not linked).
Usage: include_arrows.py [SRC_API_DIR]
"""
import os
import re
import sys

ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "config": {"base"},
    "http": {"base", "platform", "text"},
    "text": set(),
    "tokenizer": {"base", "platform", "text"},
    "image": {"base", "platform"},
    "prompt": {"base", "text"},
    "engine": {"base", "config", "http", "image", "platform", "prompt", "text", "tokenizer"},
    "endpoints": {"base", "config", "engine", "http", "image", "platform", "prompt", "text", "tokenizer"},
    "ops": {"base", "config", "endpoints", "engine", "http", "image", "platform", "text", "tokenizer"},
    "app": {"base", "config", "endpoints", "engine", "http", "image", "ops", "platform", "tokenizer"},
}
# Single includes that cross the layers on purpose, with the reason.
EXCEPTIONS = {
    # UTF-16 conversion uses the inline UTF-8 steps; platform links no tavrin_text code.
    ("platform", "text/utf8.h"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]*)"|<([^>]*)>)')
CMAKE_CALL = re.compile(r"\b(tavrin_subsystem|add_library|target_link_libraries)\s*\(([^)]*)\)")


def scan_includes(root, faults):
    """Folder -> {included folder: first "file:line"}; faults for includes against the table."""
    used = {}
    folders = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    for folder in folders:
        if folder == "static":
            continue
        if folder not in ALLOWED:
            faults.append(f"{folder}/: a folder the layer table does not know")
            continue
        arrows = used.setdefault(folder, {})
        for dirpath, dirnames, names in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(names):
                if not name.endswith((".h", ".cpp", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        header = m.group(1) if m.group(1) is not None else m.group(2)
                        parts = header.split("/")
                        if ".." in parts:
                            faults.append(f"{rel}:{number}: {header} climbs with ..; name the header from src/api")
                            continue
                        # A bare name is the folder's own header (quoted) or a standard one.
                        if len(parts) < 2 or (m.group(2) is not None and parts[0] not in folders):
                            continue
                        if parts[-1].endswith("_internal.h") and parts[0] != folder:
                            faults.append(f"{rel}:{number}: {header} is {parts[0]}/'s own")
                        target = parts[0]
                        if target == folder:
                            continue
                        arrows.setdefault(target, f"{rel}:{number}")
                        if target in ALLOWED[folder] or (folder, header) in EXCEPTIONS:
                            continue
                        faults.append(f"{rel}:{number}: {folder}/ may not include {target}/")
    for folder in sorted(used):
        for target in sorted(ALLOWED[folder] - set(used[folder])):
            faults.append(f"{folder}/ -> {target}/: an arrow of the table no include uses")
    return used


def find_cycles(edges):
    """One cycle (a list of folders, first repeated last) per strongly connected group."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def connect(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.add(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(group)

    for v in sorted(edges):
        if v not in index:
            connect(v)
    cycles = []
    for group in groups:
        start = min(group)
        path, seen = [start], {start}
        while True:  # walk inside the group until a folder repeats
            nxt = sorted(w for w in edges[path[-1]] if w in group)
            back = [w for w in nxt if w in seen]
            if back:
                cycles.append(path[path.index(back[0]):] + [back[0]])
                break
            path.append(nxt[0])
            seen.add(nxt[0])
    return cycles


def cmake_links(repo):
    """tavrin_<folder> -> the folders its CMake links name, from the top CMakeLists.txt and src/api/*/."""
    files = [os.path.join(repo, "CMakeLists.txt")]
    api = os.path.join(repo, "src", "api")
    files += sorted(os.path.join(api, d, "CMakeLists.txt") for d in os.listdir(api)
                    if os.path.isfile(os.path.join(api, d, "CMakeLists.txt")))
    links = {}
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = "\n".join(line.split("#", 1)[0] for line in f)
        for m in CMAKE_CALL.finditer(text):
            words = m.group(2).split()
            if not words:
                continue
            if m.group(1) == "tavrin_subsystem":
                target, items = "tavrin_" + words[0], words[1:]
            elif m.group(1) == "add_library":
                target, items = words[0], []
            else:
                target, items = words[0], words[1:]
            if not target.startswith("tavrin_") or target[len("tavrin_"):] not in ALLOWED:
                continue
            folders = links.setdefault(target[len("tavrin_"):], set())
            for item in items:
                if item.startswith("tavrin_") and item[len("tavrin_"):] in ALLOWED:
                    folders.add(item[len("tavrin_"):])
    return links


def check(root):
    faults = []
    used = scan_includes(root, faults)

    edges = {folder: set(arrows) for folder, arrows in ALLOWED.items()}
    for folder, arrows in used.items():
        edges[folder] |= set(arrows)
    for folder, header in EXCEPTIONS:
        edges[folder].add(header.split("/", 1)[0])
    for cycle in find_cycles(edges):
        faults.append("cycle between folders: " + " -> ".join(f"{f}/" for f in cycle))

    repo = os.path.normpath(os.path.join(root, "..", ".."))
    links = cmake_links(repo)
    for folder in ALLOWED:
        if folder not in links:
            faults.append(f"tavrin_{folder}: no such library in the CMake files")
            continue
        missing = sorted(ALLOWED[folder] - links[folder])
        extra = sorted(links[folder] - ALLOWED[folder])
        if missing:
            faults.append(f"tavrin_{folder}: does not link " + ", ".join(f"tavrin_{f}" for f in missing)
                          + f", arrows of {folder}/")
        if extra:
            faults.append(f"tavrin_{folder}: links " + ", ".join(f"tavrin_{f}" for f in extra)
                          + f", no arrows of {folder}/")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "src", "api")
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the layers")
        return 1
    print("includes and links follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
