// FileClient against a device whose every byte is the fuzz input.
//
// Input: one byte choosing the operations, one byte saying after how many
// reads the cancellation flag goes up (0: never), then the file channel's
// reads as packets: u16 little-endian length, then that many bytes. Length
// 0 is a read that times out, 0xFFFF a read that fails; once the input is
// used up every read fails. Writes always succeed. A packet of at least 12
// bytes that begins with the frame magic gets the opcode and seq of the last
// request, as the answer of a device that echoes them; any other frame (one
// later in a packet, or split before its 12th byte) comes as the input has it,
// an answer to some other request.
//
// Beyond the sanitizers it checks what a caller relies on: progress that
// only moves forward within the total, out-values and entries that the
// input can actually have carried, and a download that leaves no temporary
// file and leaves the target as it was unless it succeeded.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/file_client.h"
#include "link/link.h"
#include "proto/bytes.h"
#include "proto/frame.h"
#include "proto/records.h"

using namespace tovira;

namespace {

void check(bool ok, const char* what);

// Whether a request is one its opcode's decoder takes, as the console's
// service would: the client must never send what that side refuses.
bool requestParses(const FtHeader& h, const uint8_t* payload) {
    proto::ByteReader r(payload, h.payloadLen);
    switch (static_cast<FtOp>(h.opcode)) {
        case FtOp::Ping: return h.payloadLen == 0;
        case FtOp::List: {
            FtListRequest rq;
            return FtListRequest::decode(h, r, rq);
        }
        case FtOp::Stat: {
            FtStatRequest rq;
            return FtStatRequest::decode(h, r, rq);
        }
        case FtOp::Read: {
            FtReadRequest rq;
            return FtReadRequest::decode(h, r, rq) && rq.want > 0 && rq.want <= proto::kMaxPayload;
        }
        case FtOp::Write: {
            FtWriteRequest rq;
            return FtWriteRequest::decode(h, r, rq) && rq.length == rq.dataLen;
        }
        case FtOp::Mkdir: {
            FtMkdirRequest rq;
            return FtMkdirRequest::decode(h, r, rq);
        }
        case FtOp::Remove: {
            FtRemoveRequest rq;
            return FtRemoveRequest::decode(h, r, rq);
        }
        case FtOp::Rename: {
            FtRenameRequest rq;
            return FtRenameRequest::decode(h, r, rq);
        }
        case FtOp::StatFs: {
            FtStatFsRequest rq;
            return FtStatFsRequest::decode(h, r, rq);
        }
        default: return false;
    }
}

class FuzzLink : public Link {
public:
    FuzzLink(const uint8_t* data, size_t size) : p(data), left(size) {
        // Until a request goes out, an echo carries opcode 0 and seq 0.
        proto::ByteWriter w(echo, sizeof echo);
        FtHeader().encodeStart(w);
    }

    bool open() override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    bool handshake(bool, bool, unsigned char, int) override { return false; }
    int streamReadSome(void*, int, unsigned int) override { return -1; }
    const char* lastError() const override { return ""; }
    bool fileWrite(void const* data, int len, unsigned int) override {
        const uint8_t* b = static_cast<const uint8_t*>(data);
        proto::ByteReader r(b, len > 0 ? size_t(len) : 0);
        FtHeader h;
        if (FtHeader::decodeStart(r, h) && h.magic == proto::kFrameMagic) {
            proto::ByteWriter w(echo, sizeof echo);
            h.encodeStart(w);
        }
        // The requests, however they were split into writes, each checked whole.
        if (len > 0) sent.insert(sent.end(), b, b + len);
        while (sent.size() >= proto::kHeaderSize) {
            const FtHeader rq = FtHeader::decode(sent.data());
            check(rq.magic == proto::kFrameMagic && rq.payloadLen <= proto::kMaxPayload, "a request that is no frame");
            const size_t end = proto::kHeaderSize + rq.payloadLen;
            if (sent.size() < end) break;
            check(requestParses(rq, sent.data() + proto::kHeaderSize), "a request its opcode's decoder refuses");
            sent.erase(sent.begin(), sent.begin() + std::ptrdiff_t(end));
        }
        return len >= 0;
    }

    int fileReadSome(void* data, int len, unsigned int) override {
        ++reads;
        if (cancelAfter != 0 && reads >= cancelAfter) cancel->store(true);
        if (pending == 0) {
            if (left < 2) return -1;
            size_t n = proto::getU16(p);
            p += 2;
            left -= 2;
            if (n == 0xFFFF) return -1;
            if (n == 0) return 0;
            pending = n < left ? n : left;
            if (pending == 0) return -1;
            proto::ByteReader r(p, pending);
            FtHeader h;
            echoing = FtHeader::decodeStart(r, h) && h.magic == proto::kFrameMagic;
            packetPos = 0;
        }
        size_t n = pending < size_t(len) ? pending : size_t(len);
        std::memcpy(data, p, n);
        for (size_t i = 0; echoing && i < n; ++i) {
            if (packetPos + i < sizeof echo) static_cast<uint8_t*>(data)[i] = echo[packetPos + i];
        }
        packetPos += n;
        p += n;
        left -= n;
        pending -= n;
        return int(n);
    }

    size_t bytesGiven(size_t total) const { return total - left; }
    unsigned cancelAfter = 0;
    std::atomic<bool>* cancel = nullptr;

private:
    const uint8_t* p;
    size_t left;
    size_t pending = 0;  // bytes of the current packet not yet read
    size_t packetPos = 0;  // bytes of the current packet already read
    bool echoing = false;  // the current packet's opcode and seq are the last request's
    uint8_t echo[proto::kHeaderStartSize] = {};  // magic, opcode and seq of the last request
    unsigned reads = 0;
    std::vector<uint8_t> sent;  // written bytes of a request not yet whole
};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "client_fuzz: %s\n", what);
        abort();
    }
}

std::string scratch;
const char kOriginal[] = "the file that stood at the target";

void removeScratch() {
    if (scratch.empty()) return;
    if (DIR* d = opendir(scratch.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((scratch + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(scratch.c_str());
}

void setUp() {
    if (!scratch.empty()) return;
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovira-client-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    check(mkdtemp(buf.data()) != nullptr, "mkdtemp");
    scratch = buf.data();
    atexit(removeScratch);
}

std::string readAll(const std::string& path, bool& exists) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    exists = f != nullptr;
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Names in the scratch folder other than the download target.
size_t strays() {
    size_t n = 0;
    if (DIR* d = opendir(scratch.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != "out") ++n;
        }
        closedir(d);
    }
    return n;
}

void download(FileClient& client) {
    const std::string target = scratch + "/out";
    FILE* f = std::fopen(target.c_str(), "wb");
    check(f != nullptr, "cannot write the target");
    std::fputs(kOriginal, f);
    std::fclose(f);

    uint64_t last = 0, seenTotal = 0;
    bool called = false;
    bool ok = client.readFile("/f", target, [&](uint64_t done, uint64_t total) {
        check(done > last, "progress went backwards or stood still");
        check(done <= total, "progress beyond the total");
        check(!called || total == seenTotal, "the total changed");
        last = done;
        seenTotal = total;
        called = true;
    });
    bool exists = false;
    std::string now = readAll(target, exists);
    check(exists, "the target vanished");
    check(strays() == 0, "a temporary file was left behind");
    if (!ok) check(now == kOriginal, "a failed download changed the target");
    if (ok && called) check(now.size() == last, "the file holds other than what progress reported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    setUp();
    const uint8_t ops = data[0];
    std::atomic<bool> cancel{false};
    FuzzLink link(data + 2, size - 2);
    link.cancel = &cancel;
    link.cancelAfter = data[1];
    FileClient client(&link);
    client.setCancelFlag(&cancel);

    switch (ops % 6) {
        case 0: {
            uint8_t type = 0xAA;
            uint64_t sz = 0xAAAA;
            if (!client.stat("/x", type, sz)) check(type == 0xAA && sz == 0xAAAA, "stat wrote out-values on failure");
            break;
        }
        case 1: {
            uint64_t total = 1, free = 2;
            if (!client.statFs("/", total, free)) check(total == 1 && free == 2, "statFs wrote out-values on failure");
            break;
        }
        case 2: {
            std::vector<FtEntry> entries(3);
            client.list("/dir", entries);
            size_t bytes = 0;
            for (const auto& e : entries) bytes += proto::entrySize(e.name.size());
            check(bytes <= link.bytesGiven(size - 2), "entries hold more than the device sent");
            break;
        }
        case 3: download(client); break;
        case 4: {
            // Several operations on one stream, as a tool run makes them.
            uint8_t type = 0;
            uint64_t a = 0, b = 0;
            std::vector<FtEntry> entries;
            client.stat("/x", type, a);
            client.statFs("/", a, b);
            client.list("/dir", entries);
            download(client);
            client.ping();
            break;
        }
        default: {
            // The single-exchange operations whose answer is only a status.
            client.mkdir("/m");
            client.remove("/r", ops & 0x80);
            client.rename("/a", "/b");
            client.ping();
            break;
        }
    }
    return 0;
}
