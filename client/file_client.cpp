// FileClient's face: its failures, the single-request operations and the
// paged listing. The exchange, the download and the upload have files of
// their own.
#include "client/file_client.h"

#include <cerrno>
#include <iterator>
#include <mutex>

namespace tovira {

// Runs the single-request operations by filling a request record, handing it to call(), and
// copying the answer's fields out only after success. The paged listing drives ask() and parse()
// itself, since it repeats one request with a moving cursor. Failures noted here go into one error
// record under errorMutex, which the last...() getters read. The operations here do not reset that
// record on success, so it explains something only after a false return.
FileClient::FileClient(Link* link) : link(link), seq(startingSeq()), firstSeq(seq + 1) {}

bool FileClient::pathFits(const std::string& path) {
    // The length is counted in bytes, not characters, and the limit itself still fits: 65535 bytes
    // pass, 65536 fail.
    if (path.size() <= proto::kMaxPathLen) return true;
    fail("路径过长");
    return false;
}

bool FileClient::cancelled() const {
    // Loaded once into a local, so a setCancelFlag(nullptr) from another thread cannot slip in
    // between the null test and the read.
    const std::atomic<bool>* flag = cancelFlag.load();
    return flag && flag->load();
}

// All four fields change under one lock, so no status or errno of an earlier failure survives
// beside the new text.
void FileClient::fail(std::string text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
    errorRefused = false;
    errorStatus = 0;
    errorLocal = 0;
}

void FileClient::failLocal(std::string text, int err) {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
    errorRefused = false;
    errorStatus = 0;
    // lastLocalError() uses 0 for "not a host failure", so an err of 0 is stored as EIO to keep
    // this one recognisable.
    errorLocal = err != 0 ? err : EIO;
}

void FileClient::refuse(std::string text, uint32_t status) {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
    errorRefused = true;
    errorStatus = status;
    errorLocal = 0;
}

std::string FileClient::lastError() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorText;
}

bool FileClient::lastFailureWasRefusal() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorRefused;
}

int FileClient::lastLocalError() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorLocal;
}

uint32_t FileClient::lastRefusalStatus() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorStatus;
}

bool FileClient::ping() {
    FtPingReply answer;
    return call(FtPingRequest(), answer);
}

// On failure type and size keep the caller's values.
bool FileClient::stat(const std::string& path, uint8_t& type, uint64_t& size) {
    FtStatRequest rq;
    rq.path = path;
    FtStatReply answer;
    if (!call(rq, answer)) return false;
    type = answer.type;
    size = answer.size;
    return true;
}

bool FileClient::statFs(const std::string& path, uint64_t& total, uint64_t& free) {
    FtStatFsRequest rq;
    rq.path = path;
    FtStatFsReply answer;
    if (!call(rq, answer)) return false;
    total = answer.total;
    free = answer.free;
    return true;
}

bool FileClient::mkdir(const std::string& path) {
    FtMkdirRequest rq;
    rq.path = path;
    FtMkdirReply answer;
    return call(rq, answer);
}

bool FileClient::remove(const std::string& path, bool recursive) {
    FtRemoveRequest rq;
    rq.path = path;
    rq.recursive = recursive;
    FtRemoveReply answer;
    return call(rq, answer);
}

bool FileClient::rename(const std::string& from, const std::string& to) {
    FtRenameRequest rq;
    rq.from = from;
    rq.to = to;
    FtRenameReply answer;
    return call(rq, answer);
}

bool FileClient::list(const std::string& path, std::vector<FtEntry>& entries) {
    // Cleared before the path check, so a refused path also leaves entries empty.
    entries.clear();
    if (!pathFits(path)) return false;
    FtListRequest rq;
    rq.path = path;
    std::vector<uint8_t> payload;
    Reply reply;
    for (;;) {
        if (cancelled()) {
            fail("已取消");
            return false;
        }
        // Each page's entries join the ones before it as they arrive, so a
        // failure later keeps the pages already read.
        FtListReply page;
        if (!ask(rq, payload, reply) || !parse(reply, page)) return false;
        entries.insert(entries.end(), std::make_move_iterator(page.entries.begin()),
                       std::make_move_iterator(page.entries.end()));

        // A next of 0 ends the listing, while an empty page with another cursor does not: next
        // values of 40, 80 and 0 make three requests.
        if (page.next == 0) return true;
        // The same cursor again would ask for the same page for ever.
        if (page.next == rq.cursor) {
            // This page's entries were appended above and stay in the result despite the false.
            fail("设备列表游标不前进");
            return false;
        }
        rq.cursor = page.next;
    }
}

}  // namespace tovira
