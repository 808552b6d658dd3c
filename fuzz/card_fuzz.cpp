// The emulated console's device side against a host that sends anything:
// the fuzz input is the file channel's request stream.
//
// Input: one byte whose low seven bits give the size of the pieces the
// stream is fed in (0: the whole stream at once), so that requests split
// anywhere are covered. With its high bit set a console byte follows: its
// low six bits choose the console (fuzz/consoles.h: FAT cards, capped
// listing pages, opaque cursors, unnumbered answers, refused renames, kept
// tails), bit 6 says that a count n and n bytes for the stream channel come
// next (handshake requests, each of which gets its reply), and bit 7 serves
// Read and Write without the card, as the benchmarks' ping-pong does. Then
// the stream itself. The card is a small scratch folder inside a scratch
// parent that also holds a sentinel file and a sentinel folder; the card
// holds symbolic links to both, a folder of a dozen names (several pages
// on a console that caps them) and a name for a FAT card to fold. After
// every input each response must be a well-formed frame and nothing outside
// the card may have changed; then the card is rebuilt.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "emu/device.h"
#include "consoles.h"
#include "proto/frame.h"
#include "proto/handshake.h"

#include "scratch.h"

using namespace tovira;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "card_fuzz: %s\n", what);
        abort();
    }
}

std::string parent, card;

using fuzzing::removeTree;

void put(const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the fixture");
    std::fputs(text, f);
    std::fclose(f);
}

// Everything below root by lstat: kind, mode, size, link target or bytes.
void scan(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = opendir((root + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel + "/" + n;
        struct stat st;
        if (lstat((root + r).c_str(), &st) != 0) continue;
        char head[64];
        std::snprintf(head, sizeof head, "%o %lld ", unsigned(st.st_mode), static_cast<long long>(st.st_size));
        std::string v = head;
        if (S_ISDIR(st.st_mode)) {
            out[r] = v;
            scan(root, r, out);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t len = readlink((root + r).c_str(), target, sizeof target);
            v.append(target, len > 0 ? size_t(len) : 0);
        } else if (st.st_size <= 4096) {
            FILE* f = std::fopen((root + r).c_str(), "rb");
            char buf[4096];
            size_t got = f ? std::fread(buf, 1, sizeof buf, f) : 0;
            if (f) std::fclose(f);
            v.append(buf, got);
        }
        out[r] = v;
    }
    closedir(d);
}

mode_t lstatMode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The parent's contents with the card's inside left out.
std::map<std::string, std::string> outside() {
    std::map<std::string, std::string> all, kept;
    scan(parent, "", all);
    for (const auto& kv : all) {
        if (kv.first.rfind("/card/", 0) != 0) kept.insert(kv);
    }
    // The card folder itself must stay a folder; its size grows with what it holds.
    kept["/card"] = S_ISDIR(lstatMode(card)) ? "dir" : "not a folder";
    return kept;
}

std::map<std::string, std::string> before;

void cleanUp() {
    if (!parent.empty()) removeTree(parent);
}

void buildCard() {
    removeTree(card);
    check(mkdir(card.c_str(), 0755) == 0, "cannot make the card");
    mkdir((card + "/d").c_str(), 0755);
    put(card + "/d/f.txt", "hello");
    put(card + "/g.bin", "0123456789");
    mkdir((card + "/e").c_str(), 0755);
    mkdir((card + "/many").c_str(), 0755);
    for (int i = 0; i < 12; ++i) put(card + "/many/n" + std::to_string(i), "x");
    put(card + "/Case.txt", "case");
    // Ways out of the card that the service must never take.
    check(symlink("../sentinel_dir", (card + "/out").c_str()) == 0, "symlink");
    check(symlink("../sentinel.txt", (card + "/outf").c_str()) == 0, "symlink");
}

void setUp() {
    if (!parent.empty()) return;
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovira-card-fuzz-XXXXXX";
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

// Whether a successful answer is the reply record of the opcode it echoes,
// whole: what the client's decoder of that reply will take.
bool replyParses(const FtHeader& h, const uint8_t* payload) {
    proto::ByteReader r(payload, h.payloadLen);
    switch (static_cast<FtOp>(h.opcode)) {
        case FtOp::List: {
            FtListReply page;
            return FtListReply::decode(h, r, page) && r.left() == 0;  // whole records only
        }
        case FtOp::Stat: {
            FtStatReply st;
            return FtStatReply::decode(h, r, st) && r.left() == 0;
        }
        case FtOp::Read: {
            FtReadReply rd;
            return FtReadReply::decode(h, r, rd) && r.left() == 0;  // arg1 is the payload's length
        }
        case FtOp::StatFs: {
            FtStatFsReply fs;
            return FtStatFsReply::decode(h, r, fs) && r.left() == 0;
        }
        default: return h.payloadLen == 0;
    }
}

size_t openFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    setUp();
    const size_t fdsBefore = openFds();
    size_t at = 1;
    unsigned console = 0;
    if ((data[0] & 0x80) != 0 && at < size) console = data[at++];
    const size_t piece = (data[0] & 0x7F) == 0 ? size : (data[0] & 0x7F);
    {
        emu::Device dev(card, fuzzing::consoleFor(console & 0x3F));
        check(dev.valid(), "the card is gone");
        dev.setPingPong((console & 0x80) != 0);
        if ((console & 0x40) != 0 && at < size) {
            // Every 16 bytes make one handshake request, answered by one
            // reply carrying the code the console was given.
            const size_t asked = data[at++];
            const size_t n = std::min(asked, size - at);
            const uint32_t code = uint32_t(n) * 0x01010101u;
            dev.setHandshakeCode(code);
            check(!emu::Device::hello().empty(), "no HELLO banner");
            size_t replies = 0;
            for (size_t off = 0; off < n; off += piece) {
                dev.streamOut(data + at + off, std::min(piece, n - off));
                std::vector<uint8_t> reply;
                while (dev.takeStreamReply(reply)) {
                    check(reply.size() == proto::HandshakeReply::kSize, "a handshake reply of another size");
                    check(proto::HandshakeReply::decode(reply.data()).code == code, "a handshake reply without its code");
                    ++replies;
                }
            }
            check(replies == n / proto::HandshakeRequest::kSize, "handshake requests and replies differ");
            at += n;
        }
        for (size_t off = at; off < size; off += piece) {
            size_t n = size - off < piece ? size - off : piece;
            dev.fileOut(data + off, n);
            emu::Device::Response answer;
            while (dev.takeResponse(answer)) {
                const std::vector<uint8_t>& frame = answer.frame;
                check(frame.size() >= proto::kHeaderSize, "response shorter than a header");
                FtHeader h = FtHeader::decode(frame.data());
                check(h.magic == proto::kFrameMagic, "response without the magic");
                check(h.payloadLen <= proto::kMaxPayload, "response payload over the frame limit");
                check(frame.size() == proto::kHeaderSize + h.payloadLen, "payloadLen differs from the payload");
                // Numbered as the console does: the request's opcode and seq, or both 0.
                const bool numbered = h.opcode == answer.request.opcode && h.seq == answer.request.seq;
                check(numbered || (h.opcode == 0 && h.seq == 0), "an answer numbered as no request");
                h.opcode = answer.request.opcode;
                check(h.status != 0 || replyParses(h, frame.data() + proto::kHeaderSize),
                      "a successful answer is not its request's reply");
                // Its storage goes to the next answer, as a transport hands it back.
                dev.recycle(std::move(answer.frame));
            }
        }
    }
    check(openFds() == fdsBefore, "file descriptors leaked");
    check(outside() == before, "something outside the card changed");
    buildCard();
    return 0;
}
