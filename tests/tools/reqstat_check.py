#!/usr/bin/env python3
"""Independent checker for request statistics directories.

  reqstat_check.py [-r] DIR...          validate every store file (exit 0 when sound)
  reqstat_check.py DIR --tail N         print the newest N records as JSON
  reqstat_check.py DIR --page OFF LIM   print one page (counted back from the newest)
  reqstat_check.py DIR --range FROM TO  print the records with FROM <= ts_ms <= TO
(queries may follow one another; each prints one line)

With -r every directory below each DIR that holds a store file is checked.
Standard library only.
"""
import binascii
import json
import os
import re
import stat
import struct
import sys

HEADER = 256
RECORD = 64
HEADER_FMT = "<4sHHIIQQQQQ"  # magic version header_size record_size seq count first last created cap
ENTRY_FMT = "<QQ10I"          # ts_ms req_seq + ten u32 fields
ENTRY_FIELDS = ["ts_ms", "req_seq", "prompt_tokens", "cached_tokens", "output_tokens", "proposed",
                "commit", "rounds", "prefill_us", "decode_us", "ttft_us", "flags"]
ROTATED = re.compile(rb"^reqstat-[0-9]+\.bin$")
ALL_TIME = (1 << 64) - 1


def crc16(data):
    return binascii.crc_hqx(data, 0xFFFF)


def parse_header(raw):
    """The header's fields when magic, version and sizes are right, else None."""
    if len(raw) < HEADER:
        return None
    magic, version, hsize, rsize, seq, count, first, last, created, cap = struct.unpack_from(HEADER_FMT, raw)
    if magic != b"SQRG" or version != 1 or hsize != HEADER or rsize != RECORD:
        return None
    return {"seq": seq, "count": count, "first_ts": first, "last_ts": last, "created": created, "cap": cap}


def list_files(d):
    """(path, seq, current) of the listed files, readers' order; None when d cannot be enumerated."""
    d = d or "."
    if not os.path.exists(d):
        return []
    try:
        names = os.listdir(os.fsencode(d))
    except OSError:
        return None
    out = []
    for name in names:
        current = name == b"reqstat.bin"
        if not current and not ROTATED.match(name):
            continue
        path = os.path.join(os.fsencode(d), name)
        try:
            # Only regular files: opening a FIFO would wait for a writer.
            if not stat.S_ISREG(os.stat(path).st_mode):
                continue
            with open(path, "rb") as f:
                h = parse_header(f.read(HEADER))
        except OSError:
            continue
        if h is None:
            continue
        out.append((os.fsdecode(path), h["seq"], current))
    out.sort(key=lambda t: (t[1], 1 if t[2] else 0))
    return out


def count_of(path):
    try:
        size = os.path.getsize(path)
    except OSError:
        return 0
    return (size - HEADER) // RECORD if size >= HEADER + RECORD else 0


def entry(rec):
    return dict(zip(ENTRY_FIELDS, struct.unpack_from(ENTRY_FMT, rec)))


class Info:
    def __init__(self):
        self.files_total = self.files_scanned = self.records = self.bad_crc = 0

    def as_dict(self):
        return {"files_total": self.files_total, "files_scanned": self.files_scanned,
                "records": self.records, "bad_crc": self.bad_crc}


def scan_file(path, first, n, lo, hi, info):
    out = []
    with open(path, "rb") as f:
        f.seek(HEADER + RECORD * first)
        data = f.read(RECORD * n)
    for k in range(len(data) // RECORD):
        rec = data[k * RECORD:(k + 1) * RECORD]
        if crc16(rec[:56]) != struct.unpack_from("<H", rec, 56)[0]:
            info.bad_crc += 1
            continue
        e = entry(rec)
        if lo <= e["ts_ms"] <= hi:
            info.records += 1
            out.append(e)
    return out


def query(d, mode, a, b):
    info = Info()
    if mode == "tail" and a == 0:
        return {"ok": True, "records": [], "info": info.as_dict()}
    files = list_files(d)
    if files is None:
        return {"ok": False, "error": "cannot enumerate " + d}
    info.files_total = len(files)
    res = {"ok": True}
    records = []
    if mode == "range":
        for path, _, _ in files:
            n = count_of(path)
            if n == 0:
                continue
            with open(path, "rb") as f:
                f.seek(HEADER)
                first = f.read(8)
                f.seek(HEADER + RECORD * (n - 1))
                last = f.read(8)
            if len(first) == 8 and len(last) == 8:
                if struct.unpack("<Q", last)[0] < a or struct.unpack("<Q", first)[0] > b:
                    continue
            info.files_scanned += 1
            records += scan_file(path, 0, n, a, b, info)
    elif mode == "tail":
        batches = []
        got = 0
        for path, _, _ in reversed(files):
            if got >= a:
                break
            n = count_of(path)
            if n == 0:
                continue
            info.files_scanned += 1
            batch = scan_file(path, 0, n, 0, ALL_TIME, info)
            batches.append(batch)
            got += len(batch)
        for batch in reversed(batches):
            records += batch
        records = records[-a:]
    elif mode == "page":
        numbered = []
        total = 0
        for path, _, _ in files:
            n = count_of(path)
            if n:
                numbered.append((path, total, n))
                total += n
        res["total"] = total
        if b and a < total:
            end = total - a
            begin = max(0, end - b)
            for path, first, n in numbered:
                if first >= end or first + n <= begin:
                    continue
                skip = max(0, begin - first)
                take = min(end - first - skip, n - skip)
                info.files_scanned += 1
                records += scan_file(path, skip, take, 0, ALL_TIME, info)
    res["records"] = records
    res["info"] = info.as_dict()
    return res


def check_file(path, errors):
    """Validates one listed store file; returns its seq or None."""
    with open(path, "rb") as f:
        data = f.read()
    h = parse_header(data)
    if h is None:
        errors.append("%s: bad header" % path)
        return None
    if any(data[56:HEADER]):
        errors.append("%s: reserved header bytes not zero" % path)
    if (len(data) - HEADER) % RECORD:
        errors.append("%s: size %d is off the 64-byte grid" % (path, len(data)))
    n = (len(data) - HEADER) // RECORD
    if h["count"] != n:
        errors.append("%s: header count %d, file holds %d records" % (path, h["count"], n))
    if h["cap"] < HEADER + RECORD:
        errors.append("%s: cap %d below one record" % (path, h["cap"]))
    stamps = []
    for k in range(n):
        rec = data[HEADER + k * RECORD:HEADER + (k + 1) * RECORD]
        e = entry(rec)
        stamps.append(e["ts_ms"])
        where = "%s: record %d" % (path, k)
        if crc16(rec[:56]) != struct.unpack_from("<H", rec, 56)[0]:
            errors.append(where + ": bad CRC")
        if any(rec[58:64]):
            errors.append(where + ": reserved bytes not zero")
        if e["flags"] >> 9:
            errors.append(where + ": flag bits 9-31 set (0x%x)" % e["flags"])
        if not 1 <= (e["flags"] & 15) <= 3:
            errors.append(where + ": finish code %d" % (e["flags"] & 15))
    want_first = stamps[0] if stamps else 0
    want_last = stamps[-1] if stamps else 0
    if h["first_ts"] != want_first:
        errors.append("%s: first_ts %d, first record %d" % (path, h["first_ts"], want_first))
    if h["last_ts"] != want_last:
        errors.append("%s: last_ts %d, last record %d" % (path, h["last_ts"], want_last))
    name = os.path.basename(path)
    if name != "reqstat.bin" and int(name[8:-4]) != h["seq"]:
        errors.append("%s: name does not match seq %d" % (path, h["seq"]))
    return h["seq"]


def check_dir(d, errors):
    d = d or "."
    if not os.path.isdir(d):
        errors.append("%s: not a directory" % d)
        return 0
    files = list_files(d)
    if files is None:
        errors.append("%s: cannot enumerate" % d)
        return 0
    listed = [p for p, _, _ in files]
    for name in os.listdir(d):
        if (name == "reqstat.bin" or ROTATED.match(os.fsencode(name))) and os.path.join(d, name) not in listed:
            errors.append("%s: not a listable store file" % os.path.join(d, name))
    seqs = []
    for path, seq, current in files:
        if check_file(path, errors) is not None:
            seqs.append(seq)
    if seqs and seqs != list(range(seqs[0], seqs[0] + len(seqs))):
        errors.append("%s: sequence numbers not consecutive: %s" % (d, seqs))
    current = [s for p, s, c in files if c]
    if current and seqs and current[0] != max(seqs):
        errors.append("%s: reqstat.bin (seq %d) is not the newest file" % (d, current[0]))
    return len(files)


def store_dirs(root):
    for d, _, names in os.walk(root):
        if any(n == "reqstat.bin" or ROTATED.match(os.fsencode(n)) for n in names):
            yield d


QUERIES = {"--tail": 1, "--page": 2, "--range": 2}


def main(argv):
    args = argv[1:]
    if any(a in QUERIES for a in args):
        # DIR followed by one or more queries; one JSON line per query.
        d, rest = args[0], args[1:]
        out = []
        while rest:
            mode = rest[0]
            n = QUERIES.get(mode)
            if n is None or len(rest) < n + 1:
                sys.exit(__doc__)
            vals = [int(v) for v in rest[1:1 + n]] + [0]
            out.append(json.dumps(query(d, mode[2:], vals[0], vals[1])))
            rest = rest[1 + n:]
        print("\n".join(out))
        return 0
    recursive = "-r" in args
    dirs = [a for a in args if a != "-r"]
    if not dirs:
        sys.exit(__doc__)
    errors = []
    files = 0
    for root in dirs:
        for d in (store_dirs(root) if recursive else [root]):
            files += check_dir(d, errors)
    for e in errors:
        print(e)
    print("%d store files checked, %d problems" % (files, len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
