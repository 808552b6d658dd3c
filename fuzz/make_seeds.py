#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small valid (and a few nearly valid) inputs that reach every
operation, so that fuzzing starts from the interesting paths instead of
having to discover the frame format first. Run it again after changing the
input format of a target; the files it writes are committed.

The opcodes are read from the FtOp enum in proto/ops.h, so their numbers are
the ones both ends speak, and an opcode that no card seed sends is an error.
With --check nothing is written: the exit status says whether the committed
seeds are the ones it would write; --opcodes prints the opcodes as it read
them. ProtoOps.SeedMakerFollowsTheTable runs both.
"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OPS_H = os.path.join(HERE, os.pardir, "proto", "ops.h")
MAGIC = 0x46525654


def read_opcodes(path):
    """FtOp's enumerators, name to number, as proto/ops.h spells them."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"enum class FtOp\b[^{]*\{(.*?)\};", text, re.S)
    if not body:
        sys.exit("make_seeds.py: no enum class FtOp in " + path)
    ops = {}
    for item in re.sub(r"//[^\n]*", "", body.group(1)).split(","):
        item = item.strip()
        if not item:
            continue
        m = re.fullmatch(r"(\w+)\s*=\s*(\d+)", item)
        if not m:
            sys.exit("make_seeds.py: an FtOp enumerator without its number: " + item)
        ops[m.group(1)] = int(m.group(2))
    if sorted(ops.values()) != list(range(len(ops))):
        sys.exit("make_seeds.py: FtOp's numbers do not run from 0 without a gap")
    return ops


OPS = read_opcodes(OPS_H)


def header(opcode=0, seq=1, status=0, arg0=0, arg1=0, plen=0, magic=MAGIC):
    return struct.pack("<IIIIQQII", magic, opcode, seq, status, arg0, arg1, plen, 0)


def frame(payload=b"", **kw):
    return header(plen=len(payload), **kw) + payload


def packed(path):
    b = path.encode()
    return struct.pack("<H", len(b)) + b


def record(type_, size, name):
    n = name.encode()
    return struct.pack("<BQH", type_, size, len(n)) + n


# client_fuzz: [ops][cancel after N reads][u16 length + bytes]... (0: timeout, 0xFFFF: failure)
def packets(*chunks):
    out = b""
    for c in chunks:
        if c is None:
            out += struct.pack("<H", 0)
        elif c == "fail":
            out += struct.pack("<H", 0xFFFF)
        else:
            out += struct.pack("<H", len(c)) + c
    return out


def client(ops, cancel, *chunks):
    return bytes([ops, cancel]) + packets(*chunks)


stat_file = frame(bytes([2]) + struct.pack("<Q", 10))
stat_dir = frame(bytes([1]) + struct.pack("<Q", 0))
statfs = frame(struct.pack("<QQ", 1 << 34, 1 << 30))
page1 = frame(record(1, 0, "sub") + record(2, 5, "a.txt"), arg0=2)
page2 = frame(record(2, 7, "z.txt") + b"\x01\x02\x03", arg0=0)
read10 = frame(b"0123456789", arg1=10)
ok = frame()

CLIENT = {
    "stat": client(0, 0, stat_file),
    "stat_split": client(0, 0, stat_file[:16], None, stat_file[16:]),
    "stat_short": client(0, 0, frame(b"\x02\x00")),
    "stat_error": client(0, 0, frame(status=2)),
    "statfs": client(1, 0, statfs),
    "list_two_pages": client(2, 0, page1, page2),
    "list_same_cursor": client(2, 0, page1, page1),
    "list_cancelled": client(2, 2, page1, page2),
    "read": client(3, 0, stat_file, read10),
    "read_two_chunks": client(3, 0, stat_file, frame(b"01234", arg1=5), frame(b"56789", arg1=5)),
    "read_early_end": client(3, 0, stat_file, frame(b"0123", arg1=4), frame(arg1=0)),
    "read_too_long": client(3, 0, stat_file, frame(b"0123456789ABC", arg1=13)),
    "read_fails": client(3, 0, stat_file, "fail"),
    "read_dir": client(3, 0, stat_dir),
    "all": client(4, 0, stat_file, statfs, page1, page2, stat_file, read10, ok),
    "status_only": client(5, 0, ok, frame(status=17), ok, ok),
    "bad_magic": client(0, 0, frame(magic=0x12345678)),
    "oversized": client(0, 0, header(plen=0x80001)),
}

# card_fuzz: [piece size, 0 = whole][request frames]...
def card(piece, *frames):
    return bytes([piece]) + b"".join(frames)


# The opcodes the card seeds send, to tell one that none sends.
SENT = set()


def rq(op, payload=b"", arg0=0, arg1=0, seq=1):
    """A request of the opcode that FtOp names op ("Stat")."""
    SENT.add(op)
    return frame(payload, opcode=OPS[op], arg0=arg0, arg1=arg1, seq=seq)


CARD = {
    "ping": card(0, rq("Ping")),
    "stat": card(0, rq("Stat", packed("/d/f.txt")), rq("Stat", packed("/")), rq("Stat", packed("/nope"))),
    "list": card(7, rq("List", packed("/")), rq("List", packed("/d"))),
    "read": card(0, rq("Read", packed("/g.bin"), 2, 5)),
    "write_new": card(3, rq("Write", packed("/new.txt") + b"data", 0, 4),
                      rq("Write", packed("/new.txt") + b"more", 4, 4)),
    "write_empty": card(0, rq("Write", packed("/e/empty"), 0, 0)),
    "mkdir": card(0, rq("Mkdir", packed("/m")), rq("Mkdir", packed("/m/n")), rq("Mkdir", packed("/d"))),
    "rename": card(0, rq("Rename", packed("/g.bin") + packed("/e/h.bin"))),
    "remove": card(0, rq("Remove", packed("/d"), 1), rq("Remove", packed("/e"), 0)),
    "statfs": card(0, rq("StatFs", packed("/"))),
    "escape_dotdot": card(0, rq("Write", packed("/../sentinel.txt") + b"x", 0, 1),
                          rq("Remove", packed("/d/../../sentinel_dir"), 1)),
    "escape_symlink": card(0, rq("Write", packed("/out/inner.txt") + b"x", 0, 1), rq("Read", packed("/outf"), 0, 10),
                           rq("Remove", packed("/out/inner.txt"), 0), rq("List", packed("/out"))),
    "rename_out": card(0, rq("Rename", packed("/g.bin") + packed("/../g.bin")),
                       rq("Rename", packed("/out/inner.txt") + packed("/x"))),
    "remove_root": card(0, rq("Remove", packed("/"), 1), rq("Remove", packed(""), 1)),
    "garbage_then_request": card(5, b"junk!TVR" + rq("Stat", packed("/g.bin"))),
    "bad_header": card(0, frame(magic=1), rq("Ping"), header(opcode=OPS["Stat"], plen=0x80001) + rq("Ping")),
    "nul_in_path": card(0, rq("Stat", packed("/d\0/f.txt"))),
}


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def differences(target, seeds):
    """The seeds whose committed file is missing or holds other bytes."""
    d = os.path.join(HERE, "corpus", target)
    out = []
    for name, data in seeds.items():
        try:
            with open(os.path.join(d, name), "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            out.append(target + "/" + name)
    return out


def main(argv):
    if argv == ["--opcodes"]:
        for name in sorted(OPS, key=OPS.get):
            print(OPS[name], name)
        return 0
    unsent = sorted(set(OPS) - SENT, key=OPS.get)
    if unsent:
        print("make_seeds.py: no card seed sends " + ", ".join(unsent) + " (add one to CARD)", file=sys.stderr)
        return 1
    targets = {"client": CLIENT, "card": CARD}
    if argv == ["--check"]:
        stale = [d for t, seeds in targets.items() for d in differences(t, seeds)]
        if stale:
            print("make_seeds.py: fuzz/corpus is not what it writes (run fuzz/make_seeds.py): " + ", ".join(stale),
                  file=sys.stderr)
            return 1
        return 0
    if argv:
        print("usage: make_seeds.py [--check | --opcodes]", file=sys.stderr)
        return 2
    for t, seeds in targets.items():
        write(t, seeds)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
