// The listing: a directory's names read once and kept between its pages,
// and the cursors that carry a listing from page to page.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emu/card_service.h"
#include "emu/card_walk.h"
#include "proto/records.h"

namespace tovira {

namespace emu {
namespace {

using proto::kMaxPayload;

// Opaque listing cursors: the index of the next entry, plus one, times an
// odd constant, so that a cursor is a large number and never 0.
constexpr uint64_t kCursorKey = 0x9E3779B97F4A7C15ull;
constexpr uint64_t inverseOf(uint64_t odd) {
    uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}
static_assert(kCursorKey * inverseOf(kCursorKey) == 1, "the cursor key must be invertible");

std::string joinParts(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += "/" + p;
    return s;
}

}  // namespace

uint32_t CardService::doList(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                             std::vector<uint8_t>& frame) {
    FtListRequest in;
    if (!FtListRequest::decode(rq, r, in)) return status::kProtocol;
    std::vector<std::string> parts;
    uint32_t rc = splitPath(in.path, parts);
    if (rc != status::kOk) return rc;
    pathForLooking(parts);
    int dir = -1;
    rc = cachedDir(parts, parts.size(), dir);
    if (rc != status::kOk) return rc;

    std::string key = joinParts(parts);
    // The index of the next entry; a cursor that names none ends the listing.
    uint64_t cursor = in.cursor;
    if (opts.opaqueCursors && cursor != 0) cursor = cursor * inverseOf(kCursorKey) - 1;
    if (in.cursor == 0 || cursor != listNext || key != listPath) {
        if (!readNames(dir, listNames)) return lastStatus();
        std::sort(listNames.begin(), listNames.end());
    }
    listPath.clear();
    listNext = 0;

    size_t byteCap = kMaxPayload;
    if (opts.pageBytes != 0 && opts.pageBytes < byteCap) byteCap = opts.pageBytes;
    FtListReply page;
    size_t bytes = 0;
    size_t i = cursor < listNames.size() ? size_t(cursor) : listNames.size();
    for (; i < listNames.size(); ++i) {
        const std::string& name = listNames[i];
        struct stat st;
        // Entries that vanished since the names were read, and entries that
        // are neither directories nor files, are not shown.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        size_t recSize = proto::entrySize(name.size());
        const size_t count = page.entries.size();
        if (count > 0 && (bytes + recSize > byteCap || (opts.pageEntries != 0 && count >= opts.pageEntries))) break;
        FtEntry e;
        e.type = S_ISDIR(st.st_mode) ? kFtTypeDir : kFtTypeFile;
        e.size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
        e.name = name;
        page.entries.push_back(std::move(e));
        bytes += recSize;
    }
    if (i < listNames.size()) {
        page.next = opts.opaqueCursors ? (uint64_t(i) + 1) * kCursorKey : i;
        listPath = key;
        listNext = i;
    } else {
        page.next = 0;
        listNames.clear();
    }
    page.encode(answer, frame);
    return status::kOk;
}

}  // namespace emu

}  // namespace tovira
