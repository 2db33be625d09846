#!/usr/bin/env python3
"""No Windows program links __cxa_thread_atexit, the hook a thread-local object
with a destructor registers through: the Windows build frees a thread's
emulated TLS block before those destructors run. Each program in PROGRAMS (one
path a line) must exist, carry a symbol table and lack the symbol; FIXTURE holds
such an object on purpose and must show it, or the check sees nothing.
Usage: thread_exit_links.py NM PROGRAMS FIXTURE
"""
import os
import subprocess
import sys

SYMBOL = "__cxa_thread_atexit"


def links_hook(nm, program):
    """True/False, or a message when the program's symbols cannot be read."""
    if not os.path.isfile(program):
        return "not built"
    run = subprocess.run([nm, program], capture_output=True, text=True)
    names = [line.split()[-1] for line in run.stdout.splitlines() if line.strip()]
    if run.returncode != 0 or not names:
        return "no symbols read (%s)" % (run.stderr.strip() or "empty symbol table")
    return SYMBOL in names


def main(nm, programs, fixture):
    with open(programs) as f:
        paths = [line.strip() for line in f if line.strip()]
    faults = []
    for path in paths:
        result = links_hook(nm, path)
        if result is True:
            faults.append("%s: links %s (a thread-local object with a destructor)" % (path, SYMBOL))
        elif result is False:
            print("%s: clean" % path)
        else:
            faults.append("%s: %s" % (path, result))
    if links_hook(nm, fixture) is not True:
        faults.append("%s: the fixture shows no %s: the check cannot see the symbol" % (fixture, SYMBOL))
    for fault in faults:
        print(fault)
    print("thread_exit_links: %d program(s) read, %d fault(s)" % (len(paths), len(faults)))
    return 1 if faults or not paths else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
