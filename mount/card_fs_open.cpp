// The card file system: the table of open files, and their opening and closing.
#include <fcntl.h>

#include <cerrno>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"

namespace tovira {
namespace mount {

// ---- open files ----

std::shared_ptr<CardFs::Handle> CardFs::handleOf(uint64_t fh) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = handles.find(fh);
    return it == handles.end() ? nullptr : it->second;
}

// Matches path itself and all below it, so unlink and truncate compare the path again. The shared
// pointers let callers lock each handle after the state mutex is free: the handle's mutex is taken
// first, the state mutex inside it.
std::vector<std::shared_ptr<CardFs::Handle>> CardFs::writersOf(const std::string& path) {
    std::vector<std::shared_ptr<Handle>> out;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const auto& kv : handles) {
        const Handle& h = *kv.second;
        if (h.writable && !h.orphan && (h.path == path || isUnder(h.path, path))) out.push_back(kv.second);
    }
    return out;
}

uint64_t CardFs::addHandle(std::shared_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (h->mode == Handle::Mode::Temp) ownTemps.insert(h->temp);
    const uint64_t fh = nextHandle++;
    handles[fh] = std::move(h);
    return fh;
}

int CardFs::open(const std::string& path, int flags, uint64_t& fh) {
    Attr a;
    int e = lookup(path, a);
    if (e) return e;
    const int acc = flags & O_ACCMODE;
    // A folder gets no handle, and fh stays unset.
    if (a.dir) return acc == O_RDONLY ? 0 : -EISDIR;
    auto h = std::make_shared<Handle>();
    h->path = path;
    h->size = a.size;
    h->remoteSize = a.size;
    if (acc != O_RDONLY) {
        h->writable = true;
        if (flags & O_TRUNC) {
            // The new contents go beside the old file, which stays whole
            // until they are complete.
            h->mode = Handle::Mode::Temp;
            h->temp = FileClient::tempNameFor(path);
            h->size = 0;
            // With 0 here, queueWrite does not take a first Write at offset 0 for a new head with
            // an old rest to copy behind it.
            h->remoteSize = 0;
        } else {
            h->mode = Handle::Mode::InPlace;
        }
    }
    fh = addHandle(std::move(h));
    return 0;
}

int CardFs::create(const std::string& path, int flags, uint64_t& fh) {
    bool exists = false;
    int e = checkNew(path, exists);
    if (e) return e;
    if (exists) return flags & O_EXCL ? -EEXIST : open(path, flags, fh);
    auto h = std::make_shared<Handle>();
    h->path = path;
    h->writable = true;
    h->mode = Handle::Mode::Temp;
    // Lets commit write a small file straight to its name, and tells unlink that the card has
    // nothing there to remove.
    h->created = true;
    h->temp = FileClient::tempNameFor(path);
    fh = addHandle(std::move(h));
    return 0;
}

int CardFs::flush(uint64_t fh) {
    auto hp = handleOf(fh);
    if (!hp) return 0;
    Handle& h = *hp;
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.writable) return 0;
    if (h.failedWith) return h.failedWith;
    // Placed here so that the closing program gets the error. A repeated flush finds the file
    // committed and sends only what was written since.
    return commit(h);
}

int CardFs::fsync(uint64_t fh) {
    auto hp = handleOf(fh);
    if (!hp) return 0;
    Handle& h = *hp;
    std::lock_guard<std::mutex> lock(h.mutex);
    // Sends and waits, but a temporary file keeps its hidden name until flush or release.
    return h.writable ? sendBuffered(h, true) : 0;
}

int CardFs::release(uint64_t fh) {
    auto hp = handleOf(fh);
    if (!hp) return 0;
    {
        Handle& h = *hp;
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.writable && !h.failedWith) commit(h);
        // Still uncommitted after a failed write: the partial file goes, and the old one at path
        // stays.
        if (h.mode == Handle::Mode::Temp && !h.committed) discardTemp(h);
        h.side.wait();
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    // Erased last, so that lookup reports the written size until the file is placed.
    handles.erase(fh);
    return 0;
}

}  // namespace mount
}  // namespace tovira
