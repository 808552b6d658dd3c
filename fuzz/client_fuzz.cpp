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
// The operations byte: below 0x40, the reading side (stat, statFs, list, a
// download, all of these, the single-exchange operations); with bit 6 set,
// its low three bits choose the writing side and the walks (an upload of a
// file, placeOver, the sweep of leftovers, readAt, the tool's download and
// upload walks of a tree, several of them), bits 3 to 5 and 7 their sizes
// and what the caller knows.
//
// Beyond the sanitizers it checks what a caller relies on: progress that
// only moves forward within the total, out-values and entries that the
// input can actually have carried, a download that leaves no temporary
// file and leaves the target as it was unless it succeeded, an upload whose
// data goes to a hidden name beside its target unless the target is known
// to be absent, a sweep that removes only single names that carry the
// check, walks that write nothing outside their local target and ask
// nothing outside their remote one.
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/download.h"
#include "cli/upload.h"
#include "client/file_client.h"
#include "link/link.h"
#include "proto/bytes.h"
#include "proto/frame.h"
#include "proto/records.h"

#include "scratch.h"

using namespace tovira;

namespace {

void check(bool ok, const char* what);

// A request the client sent: its opcode and the paths it names.
struct Sent {
    FtOp op;
    std::string path;
    std::string to;  // a Rename's new path
};

// Whether a request is one its opcode's decoder takes, as the console's
// service would: the client must never send what that side refuses. What
// it names goes into sent.
bool requestParses(const FtHeader& h, const uint8_t* payload, Sent& sent) {
    proto::ByteReader r(payload, h.payloadLen);
    sent.op = static_cast<FtOp>(h.opcode);
    switch (sent.op) {
        case FtOp::Ping: return h.payloadLen == 0;
        case FtOp::List: {
            FtListRequest rq;
            return FtListRequest::decode(h, r, rq) && (sent.path = rq.path, true);
        }
        case FtOp::Stat: {
            FtStatRequest rq;
            return FtStatRequest::decode(h, r, rq) && (sent.path = rq.path, true);
        }
        case FtOp::Read: {
            FtReadRequest rq;
            return FtReadRequest::decode(h, r, rq) && rq.want > 0 && rq.want <= proto::kMaxPayload &&
                   (sent.path = rq.path, true);
        }
        case FtOp::Write: {
            FtWriteRequest rq;
            return FtWriteRequest::decode(h, r, rq) && rq.length == rq.dataLen && (sent.path = rq.path, true);
        }
        case FtOp::Mkdir: {
            FtMkdirRequest rq;
            return FtMkdirRequest::decode(h, r, rq) && (sent.path = rq.path, true);
        }
        case FtOp::Remove: {
            FtRemoveRequest rq;
            return FtRemoveRequest::decode(h, r, rq) && (sent.path = rq.path, true);
        }
        case FtOp::Rename: {
            FtRenameRequest rq;
            return FtRenameRequest::decode(h, r, rq) && (sent.path = rq.from, sent.to = rq.to, true);
        }
        case FtOp::StatFs: {
            FtStatFsRequest rq;
            return FtStatFsRequest::decode(h, r, rq) && (sent.path = rq.path, true);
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
            Sent whole;
            check(requestParses(rq, sent.data() + proto::kHeaderSize, whole), "a request its opcode's decoder refuses");
            requests.push_back(std::move(whole));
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

    // A link that left reading away an earlier run's leftovers to the client.
    bool quietLeft = false;
    bool quietLeftToCaller() const override { return quietLeft; }
    bool readUntilQuiet() override {
        quietLeft = false;
        uint8_t scrap[16384];
        bool found = false;
        while (fileReadSome(scrap, int(sizeof scrap), 20) > 0) found = true;
        return found;
    }

    size_t bytesGiven(size_t total) const { return total - left; }
    std::vector<Sent> requests;  // every whole request, in order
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

// Standard error as the run found it, once setUp() has set it aside (the
// walks' own lines go to /dev/null while they run).
int savedErr = -1;

void check(bool ok, const char* what) {
    if (!ok) {
        dprintf(savedErr >= 0 ? savedErr : 2, "client_fuzz: %s\n", what);
        abort();
    }
}

std::string scratch;
const char kOriginal[] = "the file that stood at the target";

using fuzzing::removeTree;

void removeScratch() {
    if (!scratch.empty()) removeTree(scratch);
}

void writeBytes(const std::string& path, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write a local file");
    for (size_t i = 0; i < n; ++i) std::fputc(int('a' + i % 23), f);
    std::fclose(f);
}

// The sizes of the local files an upload sends: none, a few bytes, one
// frame's worth less the path, and over one frame (two Writes).
constexpr size_t kUploadSizes[] = {0, 10, 3000, proto::kMaxPayload - 64, proto::kMaxPayload + 100};
constexpr size_t kUploadCount = sizeof kUploadSizes / sizeof kUploadSizes[0];

std::string sourceFile(size_t i) { return scratch + "/src" + std::to_string(i); }

// Standard output as the run found it, and /dev/null: the tool's walks
// print a line for every failure, which would bury libFuzzer's own. While
// they run, sanitizer reports and the checks' lines go to the saved
// standard error; libFuzzer's note of a crash there is lost, its input is not.
int savedOut = -1, devNull = -1;

void setUp() {
    if (!scratch.empty()) return;
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovira-client-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    check(mkdtemp(buf.data()) != nullptr, "mkdtemp");
    scratch = buf.data();
    atexit(removeScratch);
    // Made once: the uploads only read them.
    for (size_t i = 0; i < kUploadCount; ++i) writeBytes(sourceFile(i), kUploadSizes[i]);
    // The tree the upload walk sends: files, an empty one, a folder in a folder.
    const std::string tree = scratch + "/tree";
    check(mkdir(tree.c_str(), 0755) == 0, "cannot make the local tree");
    writeBytes(tree + "/a.txt", 5);
    writeBytes(tree + "/empty", 0);
    check(mkdir((tree + "/sub").c_str(), 0755) == 0, "cannot make the local tree");
    writeBytes(tree + "/sub/c.bin", 70);
    check(mkdir((tree + "/sub/deeper").c_str(), 0755) == 0, "cannot make the local tree");
    savedOut = dup(1);
    savedErr = dup(2);
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(savedOut >= 0 && savedErr >= 0 && devNull >= 0, "cannot set the output streams aside");
    __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(savedErr)));
}

// The tool's lines while it lasts go nowhere: a walk reports every failure.
class Quiet {
public:
    Quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(devNull, 1);
        dup2(devNull, 2);
    }
    ~Quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut, 1);
        dup2(savedErr, 2);
    }
};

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

// Names in the scratch folder other than those it was set up with and the
// download target.
size_t strays() {
    size_t n = 0;
    if (DIR* d = opendir(scratch.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "out" || name == "tree") continue;
            if (name.rfind("src", 0) == 0 && name.size() == 4) continue;
            ++n;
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

std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The requests sent from index from on.
std::vector<Sent> sentSince(const FuzzLink& link, size_t from) {
    return std::vector<Sent>(link.requests.begin() + std::ptrdiff_t(from), link.requests.end());
}

// One file of kUploadSizes to remote: its progress, and where its bytes
// went. Unless the remote path is known to be absent the data goes to a
// hidden name beside it, which is all the Removes may name besides the
// target, and only it is renamed, onto the target.
void upload(FileClient& client, FuzzLink& link, size_t which, bool absent) {
    const std::string remote = "/up/file.bin";
    const size_t from = link.requests.size();
    uint64_t last = 0;
    const uint64_t size = kUploadSizes[which];
    const Result r = client.writeFile(sourceFile(which), remote,
                                      [&](uint64_t done, uint64_t total) {
                                          check(done > last, "upload progress went backwards or stood still");
                                          check(total == size, "upload progress of another total");
                                          check(done <= total, "upload progress beyond the total");
                                          last = done;
                                      },
                                      absent ? FileClient::RemotePath::Absent : FileClient::RemotePath::Unknown);
    if (r) check(last == size || size == 0, "an upload succeeded short of its size");
    for (const Sent& s : sentSince(link, from)) {
        const bool temp = folderOf(s.path) == "/up/" && FileClient::isTempName(leafOf(s.path));
        switch (s.op) {
            case FtOp::Write:
                check(temp || (absent && s.path == remote), "an upload wrote elsewhere than a hidden name");
                break;
            case FtOp::Rename:
                check(temp && s.to == remote, "an upload renamed other than its hidden file onto its target");
                break;
            case FtOp::Remove:
            case FtOp::Stat:
                check(temp || s.path == remote, "an upload touched another path");
                break;
            default: check(false, "an upload sent an unexpected request");
        }
    }
}

// The sweep over what the console lists in /dir, and one leftover that the
// listing shows whatever the console says: only single names that carry the
// check may be removed, in /dir.
void sweep(FileClient& client, FuzzLink& link) {
    std::vector<FtEntry> entries;
    client.list("/dir", entries);
    FtEntry leftover;
    leftover.type = kFtTypeFile;
    leftover.name = leafOf(FileClient::tempNameFor("/dir/old.txt"));
    entries.push_back(leftover);
    const size_t from = link.requests.size();
    client.removeStaleTemps("/dir", entries);
    for (const Sent& s : sentSince(link, from)) {
        check(s.op == FtOp::Remove, "the sweep sent other than a Remove");
        const std::string name = s.path.substr(std::min(s.path.size(), size_t(5)));
        check(s.path.rfind("/dir/", 0) == 0 && !name.empty() && name.find('/') == std::string::npos &&
                  name.find('\0') == std::string::npos && FileClient::isTempName(name),
              "the sweep removed a name that is not one of its folder's temporary files");
    }
}

void readAtOffsets(FileClient& client, unsigned param) {
    FileClient::ReadChunk chunk;
    const uint64_t offsets[] = {0, 5, proto::kMaxPayload, ~0ull - 3};
    const uint64_t wants[] = {1, 10, 4096, proto::kMaxPayload};  // at most a frame's payload, as readAt takes
    for (int i = 0; i < 2; ++i) {
        const uint64_t want = wants[(param >> (2 * i)) & 3];
        if (!client.readAt("/f", offsets[(param + unsigned(i)) & 3], want, chunk)) continue;
        check(chunk.size <= want && chunk.size <= proto::kMaxPayload, "readAt gave more than it was asked");
        check(chunk.size == 0 || (chunk.data >= chunk.buf.get() && chunk.data + chunk.size <= chunk.buf.get() + proto::kMaxFrame),
              "readAt's bytes lie outside its buffer");
    }
}

void place(FileClient& client, FuzzLink& link) {
    const std::string remote = "/p/f";
    const std::string temp = FileClient::tempNameFor(remote);
    const size_t from = link.requests.size();
    client.placeOver(temp, remote);
    for (const Sent& s : sentSince(link, from)) {
        check(s.path == temp || s.path == remote, "placeOver touched another path");
        check(s.op != FtOp::Rename || (s.path == temp && s.to == remote), "placeOver renamed another way");
        check(s.op != FtOp::Remove || s.path == temp || s.path == remote, "placeOver removed another path");
    }
}

// Everything below dir, relative to it.
void listLocal(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir((dir + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        out.push_back(rel + "/" + n);
        struct stat st;
        if (lstat((dir + rel + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listLocal(dir, rel + "/" + n, out);
    }
    closedir(d);
}

// The tool's download walk of /t into a fresh folder: whatever the console
// lists, nothing lands outside that folder and no temporary file stays.
void downloadTree(FileClient& client) {
    const std::string into = scratch + "/dl";
    removeTree(into);
    check(mkdir(into.c_str(), 0755) == 0, "cannot make the download folder");
    {
        Quiet quiet;
        downloadPath(client, "/t", into);
    }
    check(strays() == 1, "the download walk wrote beside its target");
    std::vector<std::string> got;
    listLocal(into, "", got);
    for (const std::string& rel : got) {
        check(!FileClient::isTempName(leafOf(rel)), "the download walk left a temporary file");
    }
    removeTree(into);
}

// The tool's upload walk of the local tree to /up: it asks of nothing but
// /up and what is below it (and the card's free space, and the Stat of /
// that names the cause when /up itself is refused).
void uploadTree(FileClient& client, FuzzLink& link) {
    const size_t from = link.requests.size();
    {
        Quiet quiet;
        uploadPath(client, scratch + "/tree", "/up");
    }
    for (const Sent& s : sentSince(link, from)) {
        if (s.op == FtOp::StatFs || (s.op == FtOp::Stat && s.path == "/")) continue;
        check(s.path == "/up" || s.path.rfind("/up/", 0) == 0, "the upload walk asked outside its target");
        check(s.op != FtOp::Rename || s.to.rfind("/up/", 0) == 0, "the upload walk renamed outside its target");
    }
}

void writingSide(FileClient& client, FuzzLink& link, uint8_t ops) {
    const unsigned param = (ops >> 3) & 7;
    const bool absent = (ops & 0x80) != 0;
    switch (ops & 7) {
        case 0: upload(client, link, param % kUploadCount, absent); break;
        case 1: place(client, link); break;
        case 2: sweep(client, link); break;
        case 3: readAtOffsets(client, param | (absent ? 8 : 0)); break;
        case 4: downloadTree(client); break;
        case 5: uploadTree(client, link); break;
        case 6: {
            // A file system's work on one stream: a chunk read, a file written and placed, a sweep.
            readAtOffsets(client, param);
            upload(client, link, 1 + param % 2, absent);
            place(client, link);
            sweep(client, link);
            break;
        }
        default: {
            // The walks one after the other, as a tool run of get and put would.
            downloadTree(client);
            uploadTree(client, link);
            break;
        }
    }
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
    link.quietLeft = (ops & 0x80) != 0;
    FileClient client(&link);
    client.setCancelFlag(&cancel);

    if ((ops & 0x40) != 0) {
        writingSide(client, link, ops);
        return 0;
    }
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
