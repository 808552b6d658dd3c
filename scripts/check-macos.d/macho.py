#!/usr/bin/env python3
"""Checks Mach-O programs built for macOS, for scripts/check-macos.

  macho.py --arch x86_64|arm64 --minos 12.0 --allow DYLIB... [--require NAME=DYLIB...] FILE...

Each FILE that is a 64-bit Mach-O file must be for the architecture, say in
LC_BUILD_VERSION that it is for macOS with that minimum version, and load no
dylib but the allowed ones; --require names a program (by file name) that
must load the given dylib. Other files are passed over. Prints one line per
program; status 1 when any is wrong or when none was found.
"""

import argparse
import os
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPES = {"x86_64": 0x01000007, "arm64": 0x0100000C}
LC_BUILD_VERSION = 0x32
LC_VERSION_MIN_MACOSX = 0x24
DYLIB_COMMANDS = {0xC, 0x20, 0x80000018, 0x8000001F, 0x80000023}
PLATFORM_MACOS = 1


def version(packed):
    """xxxx.yy.zz in nibbles, as Mach-O writes versions."""
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return "%d.%d" % (major, minor) + (".%d" % patch if patch else "")


def read_macho(path):
    """(cputype, [(platform, minos)], [dylib]) or None for a file that is not
    a 64-bit little-endian Mach-O file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 32 or struct.unpack_from("<I", data, 0)[0] != MH_MAGIC_64:
        return None
    cputype, _, _, ncmds, sizeofcmds = struct.unpack_from("<iIIII", data, 4)
    builds, dylibs = [], []
    offset, end = 32, 32 + sizeofcmds
    for _ in range(ncmds):
        if offset + 8 > min(end, len(data)):
            raise ValueError("load commands run past their size")
        cmd, size = struct.unpack_from("<II", data, offset)
        if size < 8 or offset + size > end:
            raise ValueError("bad load command size %d" % size)
        if cmd == LC_BUILD_VERSION:
            platform, minos = struct.unpack_from("<II", data, offset + 8)
            builds.append((platform, version(minos)))
        elif cmd == LC_VERSION_MIN_MACOSX:
            builds.append((PLATFORM_MACOS, version(struct.unpack_from("<I", data, offset + 8)[0])))
        elif cmd in DYLIB_COMMANDS:
            name_at = struct.unpack_from("<I", data, offset + 8)[0]
            raw = data[offset + name_at:offset + size]
            dylibs.append(raw.split(b"\0", 1)[0].decode("utf-8", "replace"))
        offset += size
    return cputype, builds, dylibs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=sorted(CPU_TYPES))
    parser.add_argument("--minos", required=True)
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--require", action="append", default=[])
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    required = dict(r.split("=", 1) for r in args.require)

    checked, bad = 0, 0
    for path in args.files:
        try:
            macho = read_macho(path)
        except (OSError, ValueError, struct.error) as e:
            print("%s: cannot read: %s" % (path, e))
            bad += 1
            continue
        if macho is None:
            continue
        checked += 1
        cputype, builds, dylibs = macho
        problems = []
        if cputype != CPU_TYPES[args.arch]:
            problems.append("CPU type 0x%x, not %s" % (cputype & 0xFFFFFFFF, args.arch))
        if builds != [(PLATFORM_MACOS, args.minos)]:
            problems.append("build versions %s, not macOS %s" % (builds, args.minos))
        for lib in dylibs:
            if lib not in args.allow:
                problems.append("loads %s" % lib)
        want = required.pop(os.path.basename(path), None)
        if want is not None and want not in dylibs:
            problems.append("does not load %s" % want)
        name = os.path.relpath(path)
        if problems:
            bad += 1
            print("%s: %s" % (name, "; ".join(problems)))
        else:
            print("%s: %s, macOS %s, %s" % (name, args.arch, args.minos, ", ".join(dylibs)))
    for name in required:
        print("%s: not among the files" % name)
        bad += 1
    if checked == 0:
        print("no Mach-O file among the %d files" % len(args.files))
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
