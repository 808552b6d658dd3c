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

# With bit 6 of the operations byte: the writing side and the walks (low
# three bits), sizes and what the caller knows in bits 3 to 5 and 7.
WRITING, ABSENT = 0x40, 0x80


def upload(size_index, absent=False):
    return WRITING | (size_index << 3) | (ABSENT if absent else 0)


refused = frame(status=17)
listing_up = frame(record(2, 3, "file.bin") + record(2, 1, ".file.bin.tovira-abcdefghijkl"))
hostile_names = frame(record(2, 1, "../x") + record(2, 1, "a/b") + record(1, 0, "..") + record(2, 1, "")
                      + record(2, 2, "ok.txt") + record(1, 0, "sub"))
CLIENT.update({
    "upload_small": client(upload(1), 0, ok, ok),
    "upload_absent": client(upload(1, True), 0, ok),
    "upload_empty": client(upload(0), 0, ok, ok),
    "upload_one_frame": client(upload(3), 0, ok, ok),
    "upload_two_frames": client(upload(4), 0, ok, ok, ok),
    "upload_refused": client(upload(2), 0, frame(status=5), ok),
    "upload_cut": client(upload(4), 0, ok, "fail"),
    "upload_cancelled": client(upload(4), 1, ok, ok, ok),
    "upload_rename_refused": client(upload(1), 0, ok, refused, stat_file, stat_file, ok, ok),
    "place": client(WRITING | 1, 0, ok),
    "place_onto_folder": client(WRITING | 1, 0, refused, stat_file, stat_dir, ok),
    "place_temp_gone": client(WRITING | 1, 0, refused, frame(status=2), ok),
    "sweep": client(WRITING | 2, 0, hostile_names, ok),
    "sweep_two_pages": client(WRITING | 2, 0, frame(record(2, 1, "./../x.tovira-abcdefghijkl"), arg0=4),
                              frame(record(2, 1, "a"), arg0=0), frame(status=2)),
    "read_at": client(WRITING | 3, 0, frame(b"0123456789", arg1=10), frame(b"01", arg1=2)),
    "read_at_end": client(WRITING | 3 | (5 << 3), 0, frame(arg1=0), frame(b"0123456789AB", arg1=12)),
    "get_tree": client(WRITING | 4, 0, stat_dir, hostile_names, frame(b"ok", arg1=2), frame(arg1=0),
                       frame(record(2, 3, "in.txt")), frame(b"abc", arg1=3)),
    "get_tree_refused": client(WRITING | 4, 0, stat_dir, page1, page2, frame(status=13), stat_dir, frame(status=13)),
    "put_tree": client(WRITING | 5, 0, stat_dir, listing_up, ok, ok, ok, ok, stat_dir, ok, ok, ok, ok),
    "put_tree_new": client(WRITING | 5, 0, frame(status=2), ok, ok, ok, ok, ok, ok, ok, ok),
    "writing_all": client(WRITING | 6, 0, frame(b"0123456789", arg1=10), ok, ok, ok, hostile_names, ok),
    "walks": client(WRITING | 7, 0, stat_dir, page1, page2, frame(b"0123456789", arg1=10), stat_dir, ok),
})

# card_fuzz: [piece size, 0 = whole][request frames]...
def card(piece, *frames):
    return bytes([piece]) + b"".join(frames)


# With the high bit of the first byte a console byte follows: its low six
# bits choose the console from fuzz/consoles.h (read from there), bit 6
# sends bytes on the stream channel first, bit 7 answers Read and Write in
# ping-pong.
def read_consoles(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"kConsoles\[\] = \{(.*?)\};", text, re.S)
    if not body:
        sys.exit("make_seeds.py: no kConsoles in " + path)
    return re.findall(r'"([^"]*)"', body.group(1))


CONSOLES = read_consoles(os.path.join(HERE, "consoles.h"))
STREAM, PING_PONG = 0x40, 0x80


def console(word):
    return CONSOLES.index(word)


def card_on(piece, console_byte, *frames, stream=b""):
    head = bytes([0x80 | piece, console_byte])
    if console_byte & STREAM:
        head += bytes([len(stream)]) + stream
    return head + b"".join(frames)


def handshake(flag1=1, flag2=0, value=1):
    return struct.pack("<I2sBBB7x", 0xAAAA1234, b"01", flag1, flag2, value)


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
    "fat_case_rename": card_on(0, console("fat"), rq("Rename", packed("/Case.txt") + packed("/CASE.TXT")),
                               rq("Stat", packed("/case.txt")), rq("List", packed("/")),
                               rq("Rename", packed("/case.txt") + packed("/D/F.TXT"))),
    "fat_names": card_on(0, console("fat"), rq("Mkdir", packed("/bad:name")), rq("Write", packed("/trail.") + b"x", 0, 1),
                         rq("Write", packed("/D/new") + b"x", 0, 1), rq("Mkdir", packed("/E"))),
    "fat32_limit": card_on(0, console("fat32"), rq("Write", packed("/g.bin") + b"x", 0xFFFFFFFF, 1),
                           rq("Write", packed("/g.bin") + b"x", 0xFFFFFFFE, 1)),
    "pages_of_two": card_on(0, console("page-entries=2,result-codes"), rq("List", packed("/many")),
                            rq("List", packed("/many"), 2), rq("List", packed("/many"), 10), rq("Stat", packed("/nope"))),
    "pages_of_bytes": card_on(9, console("page-bytes=64"), rq("List", packed("/many")), rq("List", packed("/many"), 1),
                              rq("List", packed("/many"), 2), rq("List", packed("/"), 0)),
    "pages_opaque": card_on(0, console("opaque-cursors,page-entries=1"), rq("List", packed("/many")),
                            rq("List", packed("/many"), 1), rq("List", packed("/many"), 0xFFFFFFFFFFFFFFFF)),
    "strictest": card_on(0, console("strictest"), rq("Write", packed("/g.bin") + b"ab", 0, 2),
                         rq("Rename", packed("/d/f.txt") + packed("/g.bin")), rq("Mkdir", packed("/x/y/z")),
                         rq("Stat", packed("/nope")), rq("List", packed("/")), rq("List", packed("/"), 1)),
    "unnumbered": card_on(0, console("unnumbered"), rq("Stat", packed("/g.bin"), seq=5), rq("List", packed("/d"), seq=6),
                          rq("Read", packed("/g.bin"), 0, 4, seq=7)),
    "refuse_rename": card_on(0, console("keep-tail,refuse-rename"), rq("Rename", packed("/g.bin") + packed("/d/f.txt")),
                             rq("Write", packed("/g.bin") + b"x", 0, 1), rq("Read", packed("/g.bin"), 0, 20)),
    "mkdir_parents": card_on(0, console("mkdir-parents,fat,refuse-rename"), rq("Mkdir", packed("/p/q/r")),
                             rq("Mkdir", packed("/P/Q")), rq("Rename", packed("/g.bin") + packed("/G.bin"))),
    "stream": card_on(5, STREAM | console("default"), rq("Ping"), stream=handshake() + handshake(0, 1, 7) + b"\x34\x12"),
    "ping_pong": card_on(0, PING_PONG | console("default"), rq("Read", packed("/g.bin"), 0, 64),
                         rq("Write", packed("/g.bin") + b"abcd", 0, 4), rq("Stat", packed("/g.bin"))),
}


# mount_fuzz: [console][cut after N exchanges][edit count][edits: exchange, byte, xor]...[operations]
# An operation's byte gives the call (modulo 18) and the descriptor slot (bits 5 and 6).
MOUNT_CALLS = ["getattr", "readdir", "open", "create", "read", "write", "flush", "fsync", "release", "mkdir",
               "rmdir", "unlink", "rename", "truncate", "ftruncate", "hideOpen", "statFs", "fgetattr"]


def read_paths(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"kPaths\[\] = \{(.*?)\};", text, re.S)
    if not body:
        sys.exit("make_seeds.py: no kPaths in " + path)
    return re.findall(r'"([^"]*)"', body.group(1))


MOUNT_PATHS = read_paths(os.path.join(HERE, "mount_fuzz.cpp"))
O_RDONLY, O_WRONLY, O_RDWR, TRUNC, APPEND, EXCL = 0, 1, 3, 4, 8, 16


def call(name, slot=0):
    want = MOUNT_CALLS.index(name)
    return bytes([next(b for b in range(256) if b % 18 == want and (b >> 5) & 3 == slot)])


def at(path):
    return bytes([MOUNT_PATHS.index(path)])


def u16(n):
    return struct.pack("<H", n)


def mount(console_byte, *ops, cut=0, edits=()):
    out = bytes([console_byte, cut, len(edits)])
    for e in edits:
        out += bytes(e)
    return out + b"".join(ops)


def m_open(path, flags, slot=0):
    return call("open", slot) + bytes([flags]) + at(path)


def m_create(path, flags, slot=0):
    return call("create", slot) + bytes([flags]) + at(path)


def m_read(size, offset_17=0, big=False, slot=0):
    return call("read", slot) + u16(size) + bytes([1 if big else 0]) + u16(offset_17)


def m_write(size, offset, stride31=False, slot=0):
    return call("write", slot) + u16(size) + u16(offset) + bytes([1 if stride31 else 0])


def m_path(name, path):
    return call(name) + at(path)


def m_rename(a, b, no_replace=False):
    return call("rename") + at(a) + at(b) + bytes([1 if no_replace else 0])


def m_truncate(path, size_13):
    return call("truncate") + at(path) + u16(size_13)


DEFAULT, HANDSHAKE = console("default"), 0x80
MOUNT = {
    "read_files": mount(DEFAULT, m_open("/a.txt", O_RDONLY), m_read(100), call("release"),
                        m_open("/big.bin", O_RDONLY, 1), m_read(5000, 30000, slot=1), m_read(0, 0, True, slot=1),
                        call("fgetattr", 1), m_path("getattr", "/d/b.bin"), m_path("readdir", "/"),
                        m_path("readdir", "/d")),
    "write_new": mount(DEFAULT, m_create("/e/new.txt", O_RDWR), m_write(5000, 0), m_write(3000, 4000), call("flush"),
                       m_read(9000), call("fsync"), call("release"), m_path("getattr", "/e/new.txt")),
    "write_over": mount(DEFAULT, m_open("/a.txt", O_RDWR | TRUNC), m_write(10, 0), call("fsync"),
                        m_open("/big.bin", O_WRONLY, 1), m_write(8000, 60000, True, slot=1), call("release", 1),
                        call("release"), m_path("readdir", "/")),
    "append": mount(DEFAULT, m_open("/d/b.bin", O_WRONLY | APPEND), m_write(100, 0), call("release"),
                    m_create("/new", O_WRONLY | EXCL), m_create("/new", O_WRONLY | EXCL, 1), call("release")),
    "names": mount(DEFAULT, m_rename("/a.txt", "/new"), m_path("unlink", "/new"), m_path("mkdir", "/e/Nn"),
                   m_rename("/e/Nn", "/d/sub/n", True), m_path("rmdir", "/d/sub/n"), m_path("rmdir", "/d"),
                   m_path("mkdir", "/bad:name"), m_path("getattr", "/out/inner.txt"), m_path("unlink", "/outf"),
                   m_path("readdir", "/out")),
    "truncate": mount(DEFAULT, m_truncate("/big.bin", 100), m_open("/d/b.bin", O_RDWR), call("ftruncate") + u16(2),
                      m_read(100), call("release"), m_truncate("/a.txt", 60000)),
    "hide_open": mount(DEFAULT, m_open("/d/b.bin", O_RDWR), call("hideOpen") + at("/d/b.bin"), m_write(4, 2),
                       m_read(64), call("fgetattr"), m_path("unlink", "/d/b.bin"), call("release")),
    "statfs": mount(DEFAULT, call("statFs"), m_path("getattr", "/")),
    "fat": mount(console("fat"), m_path("getattr", "/A.TXT"), m_path("mkdir", "/e/Nn"), m_rename("/e/Nn", "/e/nN"),
                 m_path("readdir", "/e"), m_create("/d/B.bin", O_RDWR), m_write(3, 0), call("release"),
                 m_path("mkdir", "/trail.")),
    "strictest": mount(console("strictest"), m_open("/a.txt", O_RDWR), m_write(3, 0), call("flush"),
                       m_rename("/d/b.bin", "/a.txt"), m_path("readdir", "/d"), call("release")),
    "unnumbered_handshake": mount(HANDSHAKE | console("unnumbered"), m_path("readdir", "/"),
                                  m_open("/big.bin", O_RDONLY), m_read(0, 0, True), call("release")),
    "cable_cut": mount(DEFAULT, m_create("/e/new.txt", O_RDWR), m_write(9000, 0), m_write(9000, 9000), call("fsync"),
                       call("release"), m_path("getattr", "/a.txt"), cut=3),
    "lies": mount(DEFAULT, m_path("readdir", "/d"), m_path("getattr", "/a.txt"), m_open("/a.txt", O_RDONLY),
                  m_read(100), call("release"), edits=[(1, 46, 0x2F), (2, 40, 1), (4, 24, 0x40)]),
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
    targets = {"client": CLIENT, "card": CARD, "mount": MOUNT}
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
