#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small valid (and a few nearly valid) inputs that reach every
operation, so that fuzzing starts from the interesting paths instead of
having to discover the frame format first. Run it again after changing the
input format of a target; the files it writes are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = 0x46525654
PING, LIST, STAT, READ, WRITE, MKDIR, REMOVE, RENAME, STATFS = range(9)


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


def rq(opcode, payload=b"", arg0=0, arg1=0, seq=1):
    return frame(payload, opcode=opcode, arg0=arg0, arg1=arg1, seq=seq)


CARD = {
    "ping": card(0, rq(PING)),
    "stat": card(0, rq(STAT, packed("/d/f.txt")), rq(STAT, packed("/")), rq(STAT, packed("/nope"))),
    "list": card(7, rq(LIST, packed("/")), rq(LIST, packed("/d"))),
    "read": card(0, rq(READ, packed("/g.bin"), 2, 5)),
    "write_new": card(3, rq(WRITE, packed("/new.txt") + b"data", 0, 4), rq(WRITE, packed("/new.txt") + b"more", 4, 4)),
    "write_empty": card(0, rq(WRITE, packed("/e/empty"), 0, 0)),
    "mkdir": card(0, rq(MKDIR, packed("/m")), rq(MKDIR, packed("/m/n")), rq(MKDIR, packed("/d"))),
    "rename": card(0, rq(RENAME, packed("/g.bin") + packed("/e/h.bin"))),
    "remove": card(0, rq(REMOVE, packed("/d"), 1), rq(REMOVE, packed("/e"), 0)),
    "statfs": card(0, rq(STATFS, packed("/"))),
    "escape_dotdot": card(0, rq(WRITE, packed("/../sentinel.txt") + b"x", 0, 1),
                          rq(REMOVE, packed("/d/../../sentinel_dir"), 1)),
    "escape_symlink": card(0, rq(WRITE, packed("/out/inner.txt") + b"x", 0, 1), rq(READ, packed("/outf"), 0, 10),
                           rq(REMOVE, packed("/out/inner.txt"), 0), rq(LIST, packed("/out"))),
    "rename_out": card(0, rq(RENAME, packed("/g.bin") + packed("/../g.bin")), rq(RENAME, packed("/out/inner.txt") + packed("/x"))),
    "remove_root": card(0, rq(REMOVE, packed("/"), 1), rq(REMOVE, packed(""), 1)),
    "garbage_then_request": card(5, b"junk!TVR" + rq(STAT, packed("/g.bin"))),
    "bad_header": card(0, frame(magic=1), rq(PING), header(opcode=STAT, plen=0x80001) + rq(PING)),
    "nul_in_path": card(0, rq(STAT, packed("/d\0/f.txt"))),
}


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


write("client", CLIENT)
write("card", CARD)
