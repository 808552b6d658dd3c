// FileClient's face: its failures, the single-request operations and the
// paged listing. The exchange, the download and the upload have files of
// their own.
#include "client/file_client.h"

#include <mutex>

namespace tovira {

FileClient::FileClient(Link* link) : link(link), seq(startingSeq()), firstSeq(seq + 1) {}

std::vector<uint8_t> FileClient::packPath(const std::string& path) { return proto::packPath(path); }

bool FileClient::packChecked(const std::string& path, std::vector<uint8_t>& out) {
    if (path.size() > proto::kMaxPathLen) {
        fail("路径过长");
        return false;
    }
    out = packPath(path);
    return true;
}

bool FileClient::cancelled() const {
    const std::atomic<bool>* flag = cancelFlag.load();
    return flag && flag->load();
}

void FileClient::fail(std::string text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
    errorRefused = false;
    errorStatus = 0;
}

void FileClient::refuse(std::string text, uint32_t status) {
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
    errorRefused = true;
    errorStatus = status;
}

std::string FileClient::lastError() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorText;
}

bool FileClient::lastFailureWasRefusal() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorRefused;
}

uint32_t FileClient::lastRefusalStatus() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorStatus;
}

bool FileClient::ping() {
    std::vector<uint8_t> response;
    return request(FtOp::Ping, 0, 0, {}, response);
}

bool FileClient::stat(const std::string& path, uint8_t& type, uint64_t& size) {
    std::vector<uint8_t> packed, response;
    if (!packChecked(path, packed) || !request(FtOp::Stat, 0, 0, packed, response)) return false;
    FtStatReply reply;
    proto::ByteReader r(response);
    if (!FtStatReply::decode(r, reply)) {
        fail("响应过短");
        return false;
    }
    type = reply.type;
    size = reply.size;
    return true;
}

bool FileClient::statFs(const std::string& path, uint64_t& total, uint64_t& free) {
    std::vector<uint8_t> packed, response;
    if (!packChecked(path, packed) || !request(FtOp::StatFs, 0, 0, packed, response)) return false;
    FtStatFsReply reply;
    proto::ByteReader r(response);
    if (!FtStatFsReply::decode(r, reply)) {
        fail("响应过短");
        return false;
    }
    total = reply.total;
    free = reply.free;
    return true;
}

bool FileClient::mkdir(const std::string& path) {
    std::vector<uint8_t> packed, response;
    return packChecked(path, packed) && request(FtOp::Mkdir, 0, 0, packed, response);
}

bool FileClient::remove(const std::string& path, bool recursive) {
    std::vector<uint8_t> packed, response;
    return packChecked(path, packed) && request(FtOp::Remove, recursive ? 1 : 0, 0, packed, response);
}

bool FileClient::rename(const std::string& from, const std::string& to) {
    std::vector<uint8_t> packed, second, response;
    if (!packChecked(from, packed) || !packChecked(to, second)) return false;
    packed.insert(packed.end(), second.begin(), second.end());
    return request(FtOp::Rename, 0, 0, packed, response);
}

bool FileClient::list(const std::string& path, std::vector<FtEntry>& entries) {
    entries.clear();
    std::vector<uint8_t> packed, page;
    if (!packChecked(path, packed)) return false;
    uint64_t cursor = 0;
    for (;;) {
        if (cancelled()) {
            fail("已取消");
            return false;
        }
        uint64_t next = 0;
        if (!request(FtOp::List, cursor, 0, packed, page, &next)) return false;

        // A truncated record or stray bytes end the page; the rest is ignored.
        proto::ByteReader r(page);
        FtEntry e;
        while (FtEntry::decode(r, e)) entries.push_back(std::move(e));

        if (next == 0) return true;
        // The same cursor again would ask for the same page for ever.
        if (next == cursor) {
            fail("设备列表游标不前进");
            return false;
        }
        cursor = next;
    }
}

}  // namespace tovira
