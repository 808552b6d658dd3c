// The card as a file system (mount::CardFs) driven by the fuzz input as a
// kernel would drive it, over the emulated console through the loopback
// link, with the console's answers now and then edited into lies and the
// cable cut.
//
// Input: a console byte (fuzz/consoles.h; with bit 7 set the link first
// goes through the stream channel's handshake), a byte after how many
// exchanges the cable is cut (0: never), a count of edits (up to 7) and
// that many edits of three bytes each (the exchange, counted from 1, whose
// answer is edited; the byte of the answer, within its first 256; the
// value it is XORed with), then the operations: each a byte choosing one of
// CardFs's calls and the bytes its arguments take (a path from a table of
// the card's names in several spellings, open flags, offsets, sizes, one
// of four descriptor slots).
//
// Beyond the sanitizers it checks what the kernel relies on: every call
// gives 0, a count within what was asked, or a negative errno; a listing
// shows no name a folder cannot hold; attributes name a file or a folder;
// and nothing outside the card changes, whatever the console says. Every
// open file is closed and the mount shut down at the end of each input, so
// that its threads and descriptors are all gone before the next.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "consoles.h"
#include "emu/loopback_link.h"
#include "mount/card_fs.h"
#include "proto/frame.h"

#include "scratch.h"

using namespace tovira;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mount_fuzz: %s\n", what);
        abort();
    }
}

std::string parent, card;

using fuzzing::removeTree;

void put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the fixture");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Everything below root by lstat: kind, size, link target or bytes.
void scan(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = opendir((root + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string r = rel + "/" + n;
        if (r == "/card") continue;
        struct stat st;
        if (lstat((root + r).c_str(), &st) != 0) continue;
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
        if (S_ISDIR(st.st_mode)) {
            out[r] = v;
            scan(root, r, out);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t len = readlink((root + r).c_str(), target, sizeof target);
            v.append(target, len > 0 ? size_t(len) : 0);
        } else {
            FILE* f = std::fopen((root + r).c_str(), "rb");
            char buf[4096];
            const size_t got = f ? std::fread(buf, 1, sizeof buf, f) : 0;
            if (f) std::fclose(f);
            v.append(buf, got);
        }
        out[r] = v;
    }
    closedir(d);
}

std::map<std::string, std::string> outside() {
    std::map<std::string, std::string> all;
    scan(parent, "", all);
    struct stat st;
    all["/card"] = lstat(card.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "dir" : "not a folder";
    return all;
}

std::map<std::string, std::string> before;

void cleanUp() {
    if (!parent.empty()) removeTree(parent);
}

// A file a little over one frame, so that reads and writes cross frames.
constexpr size_t kBigSize = proto::kMaxPayload + 300;

void buildCard() {
    removeTree(card);
    check(mkdir(card.c_str(), 0755) == 0, "cannot make the card");
    put(card + "/a.txt", "hello");
    mkdir((card + "/d").c_str(), 0755);
    put(card + "/d/b.bin", "0123456789");
    mkdir((card + "/d/sub").c_str(), 0755);
    mkdir((card + "/e").c_str(), 0755);
    put(card + "/big.bin", std::string(kBigSize, 'b'));
    // A leftover of an earlier write, for the listing's sweep.
    put(card + "/d/" + FileClient::tempNameFor("/d/b.bin").substr(3), "left over");
    check(symlink("../sentinel_dir", (card + "/out").c_str()) == 0, "symlink");
    check(symlink("../sentinel.txt", (card + "/outf").c_str()) == 0, "symlink");
}

void setUp() {
    if (!parent.empty()) return;
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovira-mount-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    check(mkdtemp(buf.data()) != nullptr, "mkdtemp");
    parent = buf.data();
    card = parent + "/card";
    atexit(cleanUp);
    put(parent + "/sentinel.txt", "outside the card");
    mkdir((parent + "/sentinel_dir").c_str(), 0755);
    put(parent + "/sentinel_dir/inner.txt", "also outside");
    buildCard();
    before = outside();
}

size_t openFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// The paths a kernel may ask for: the card's names, other spellings of them
// (a FAT card takes them for the same), names that are not there, names a
// FAT card refuses, the links out of the card, a path through a file.
const char* const kPaths[] = {
    "/",          "/a.txt",    "/A.TXT",     "/d",         "/D",       "/d/b.bin", "/d/B.bin",
    "/d/sub",     "/d/sub/n",  "/e",         "/e/new.txt", "/new",     "/big.bin", "/out",
    "/out/inner.txt", "/outf", "/a.txt/x",   "/d/sub/x.y", "/bad:name", "/trail.", "/e/Nn",
    "/e/nN",
};
constexpr size_t kPathCount = sizeof kPaths / sizeof kPaths[0];

class Input {
public:
    Input(const uint8_t* d, size_t n) : p(d), left(n) {}
    bool more() const { return left > 0; }
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint16_t u16() {
        const uint16_t lo = byte();
        return uint16_t(lo | (uint16_t(byte()) << 8));
    }
    std::string path() { return kPaths[byte() % kPathCount]; }

private:
    const uint8_t* p;
    size_t left;
};

// A result of a call that gives 0 or -errno.
void checkStatus(long r) { check(r == 0 || (r < 0 && r > -4096), "a result that is neither 0 nor -errno"); }

void checkAttr(int r, const struct stat& st) {
    checkStatus(r);
    if (r == 0) check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "attributes of neither a file nor a folder");
}

void run(mount::CardFs& fs, Input& in) {
    uint64_t slots[4] = {0, 0, 0, 0};
    std::vector<char> buf;
    for (int ops = 0; in.more() && ops < 64; ++ops) {
        const uint8_t op = in.byte();
        uint64_t& slot = slots[(op >> 5) & 3];
        switch (op % 18) {
            case 0: {
                struct stat st;
                checkAttr(fs.getattr(in.path(), st), st);
                break;
            }
            case 1: {
                std::vector<std::pair<std::string, struct stat>> entries;
                const int r = fs.readdir(in.path(), entries);
                checkStatus(r);
                for (const auto& e : entries) {
                    const std::string& n = e.first;
                    check(!n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
                              n.find('\0') == std::string::npos,
                          "a listed name no folder can hold");
                    check(!FileClient::isTempName(n), "a temporary file listed");
                }
                break;
            }
            case 2:
            case 3: {
                // Access mode and the flags a kernel passes on.
                const uint8_t f = in.byte();
                int flags = (f & 3) == 3 ? O_RDWR : (f & 3);
                if (f & 4) flags |= O_TRUNC;
                if (f & 8) flags |= O_APPEND;
                if (f & 16) flags |= O_EXCL;
                const std::string path = in.path();
                if (slot != 0) {
                    checkStatus(fs.release(slot));
                    slot = 0;
                }
                uint64_t fh = 0;
                const int r = op % 18 == 2 ? fs.open(path, flags, fh) : fs.create(path, flags | O_CREAT, fh);
                checkStatus(r);
                if (r == 0) slot = fh;
                break;
            }
            case 4: {
                size_t size = in.u16();
                if (in.byte() & 1) size += proto::kMaxPayload;
                const uint64_t offset = uint64_t(in.u16()) * 17;
                if (slot == 0) break;
                buf.resize(size);
                const long r = fs.read(slot, buf.data(), size, offset);
                check(r >= -4095 && (r < 0 || size_t(r) <= size), "a read of more than was asked");
                break;
            }
            case 5: {
                const size_t size = in.u16() % 9000;
                uint64_t offset = in.u16();
                if (in.byte() & 1) offset *= 31;
                if (slot == 0) break;
                buf.assign(size, char('0' + op % 10));
                const long r = fs.write(slot, buf.data(), size, offset);
                check(r >= -4095 && (r < 0 || size_t(r) == size), "a write of other than was given");
                break;
            }
            case 6:
                if (slot != 0) checkStatus(fs.flush(slot));
                break;
            case 7:
                if (slot != 0) checkStatus(fs.fsync(slot));
                break;
            case 8:
                if (slot != 0) checkStatus(fs.release(slot));
                slot = 0;
                break;
            case 9: checkStatus(fs.mkdir(in.path())); break;
            case 10: checkStatus(fs.rmdir(in.path())); break;
            case 11: checkStatus(fs.unlink(in.path())); break;
            case 12: {
                const std::string from = in.path();
                const std::string to = in.path();
                checkStatus(fs.rename(from, to, in.byte() & 1));
                break;
            }
            case 13: checkStatus(fs.truncate(in.path(), uint64_t(in.u16()) * 13)); break;
            case 14:
                if (slot != 0) checkStatus(fs.ftruncate(slot, uint64_t(in.u16()) * 13));
                break;
            case 15: {
                const std::string path = in.path();
                const int r = fs.hideOpen(path, "/.fuse_hidden000" + std::to_string(op & 7));
                checkStatus(r);
                break;
            }
            case 16: {
                struct statvfs st;
                checkStatus(fs.statFs(st));
                break;
            }
            default:
                if (slot != 0) {
                    struct stat st;
                    checkAttr(fs.fgetattr(slot, st), st);
                }
                break;
        }
    }
    for (uint64_t& s : slots) {
        if (s != 0) checkStatus(fs.release(s));
        s = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    setUp();
    const size_t fdsBefore = openFds();
    Input in(data, size);
    const uint8_t console = in.byte();
    const uint8_t cutAfter = in.byte();
    struct Edit {
        uint64_t exchange;
        size_t at;
        uint8_t value;
    };
    std::vector<Edit> edits(in.byte() & 7);
    for (Edit& e : edits) {
        e.exchange = in.byte();
        e.at = in.byte();
        e.value = in.byte();
    }
    {
        LoopbackLink link(card, fuzzing::consoleFor(console & 0x7F));
        link.hooks().cutAfterExchanges = cutAfter;
        link.hooks().rewrite = [&edits](uint64_t exchange, const FtHeader&, std::vector<uint8_t>& frame) {
            for (const Edit& e : edits) {
                if (e.exchange == exchange && e.at < frame.size()) frame[e.at] ^= e.value;
            }
        };
        check(link.open(), "the loopback link does not open");
        // The tool greets the console on the stream channel before the file channel's first request.
        if ((console & 0x80) != 0) link.handshake(true, false, 1, 1000);
        FileClient client(&link);
        mount::CardFs::Options options;
        options.idlePing = std::chrono::milliseconds(0);  // no thread of its own beside the calls
        mount::CardFs fs(client, options);
        run(fs, in);
        fs.shutdown();
    }
    check(openFds() == fdsBefore, "file descriptors leaked");
    check(outside() == before, "something outside the card changed");
    buildCard();
    return 0;
}
