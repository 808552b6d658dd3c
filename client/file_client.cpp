// FileClient's face: its failures, the single-request operations and the
// paged listing. The exchange, the download and the upload have files of
// their own.
#include "client/file_client.h"

#include <cerrno>
#include <ctime>
#include <iterator>
#include <mutex>
#include <unordered_set>

namespace tovira {

// Runs the single-request operations by filling a request record, handing it to call(), and
// copying the answer's fields out only after success. The paged listing drives ask() and parse()
// itself, since it repeats one request with a moving cursor. Failures noted here go into one error
// record under errorMutex, which the last...() getters read. The operations here do not reset that
// record on success, so it explains something only after a false return.
FileClient::FileClient(Link* link) : link(link), seq(startingSeq()), firstSeq(seq + 1) {}

Result FileClient::pathFits(const std::string& path) {
    if (path.size() <= proto::kMaxPathLen) return Result();
    return fail("路径过长");
}

bool FileClient::cancelled() const {
    // Loaded once into a local, so a setCancelFlag(nullptr) from another thread cannot slip in
    // between the null test and the read.
    const std::atomic<bool>* flag = cancelFlag.load();
    return flag && flag->load();
}

Result FileClient::note(Result result) {
    if (result) return result;
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = result.text();
    errorRefused = result.wasRefusal();
    errorStatus = result.status();
    errorLocal = result.localError();
    return result;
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

void FileClient::setResume(const Resume& settings) {
    std::lock_guard<std::mutex> lock(errorMutex);
    resume = settings;
}

FileClient::Resume FileClient::resumeSettings() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return resume;
}

bool FileClient::keptPartExpired(int64_t made) const {
    const Resume r = resumeSettings();
    const int64_t now = int64_t(std::time(nullptr));
    // One made ahead of the clock by more than a day carries no time to trust.
    return r.dropKept || now - made > r.keepFor || made - now > 24 * 3600;
}

void FileClient::noteTransfer(uint64_t from, uint64_t kept) {
    std::lock_guard<std::mutex> lock(errorMutex);
    continuedFrom = from;
    keptBytes = kept;
}

uint64_t FileClient::lastContinuedFrom() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return continuedFrom;
}

uint64_t FileClient::lastKeptBytes() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return keptBytes;
}

uint32_t FileClient::lastRefusalStatus() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorStatus;
}

Result FileClient::ping() {
    FtPingReply answer;
    return note(call(FtPingRequest(), answer));
}

Result FileClient::stat(const std::string& path, uint8_t& type, uint64_t& size) {
    FtStatRequest rq;
    rq.path = path;
    FtStatReply answer;
    Result r = call(rq, answer);
    if (!r) return note(std::move(r));
    type = answer.type;
    size = answer.size;
    return r;
}

Result FileClient::statFs(const std::string& path, uint64_t& total, uint64_t& free) {
    FtStatFsRequest rq;
    rq.path = path;
    FtStatFsReply answer;
    Result r = call(rq, answer);
    if (!r) return note(std::move(r));
    total = answer.total;
    free = answer.free;
    return r;
}

Result FileClient::mkdir(const std::string& path) {
    FtMkdirRequest rq;
    rq.path = path;
    FtMkdirReply answer;
    return note(call(rq, answer));
}

Result FileClient::remove(const std::string& path, bool recursive) {
    FtRemoveRequest rq;
    rq.path = path;
    rq.recursive = recursive;
    FtRemoveReply answer;
    return note(call(rq, answer));
}

Result FileClient::rename(const std::string& from, const std::string& to) {
    FtRenameRequest rq;
    rq.from = from;
    rq.to = to;
    FtRenameReply answer;
    return note(call(rq, answer));
}

Result FileClient::list(const std::string& path, std::vector<FtEntry>& entries) {
    entries.clear();
    if (Result r = pathFits(path); !r) return note(std::move(r));
    FtListRequest rq;
    rq.path = path;
    std::vector<uint8_t> payload;
    Reply reply;
    // Every cursor asked for so far: one that comes back, at once or after
    // others (1, 2, 1, 2, ...), would go round the same pages for ever.
    std::unordered_set<uint64_t> asked{rq.cursor};
    for (;;) {
        if (cancelled()) return note(fail("已取消"));
        // Each page's entries join the ones before it as they arrive, so a
        // failure later keeps the pages already read.
        FtListReply page;
        Result r = ask(rq, payload, reply);
        if (r) r = parse(reply, page);
        if (!r) return note(std::move(r));
        entries.insert(entries.end(), std::make_move_iterator(page.entries.begin()),
                       std::make_move_iterator(page.entries.end()));

        if (page.next == 0) return Result();
        if (!asked.insert(page.next).second) return note(fail("设备列表游标不前进"));
        rq.cursor = page.next;
    }
}

}  // namespace tovira
