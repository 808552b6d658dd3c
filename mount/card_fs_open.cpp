// The card file system: the open files (one node a file, shared by its
// descriptors), their opening and closing, and their hiding when their name
// goes while they are open.
#include <fcntl.h>

#include <cerrno>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"

namespace tovira {
namespace mount {

// Returns null for an unknown number. The shared pointer keeps the handle and its node alive for
// the caller even if release() erases the entry meanwhile.
std::shared_ptr<CardFs::Handle> CardFs::handleOf(uint64_t fh) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = handles.find(fh);
    return it == handles.end() ? nullptr : it->second;
}

std::shared_ptr<CardFs::Node> CardFs::nodeAt(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = named.find(path);
    return it == named.end() ? nullptr : it->second;
}

// The result owns its nodes, so a caller can lock each one after stateMutex is released, which the
// lock order demands: node mutexes come before stateMutex.
std::vector<std::shared_ptr<CardFs::Node>> CardFs::nodesUnder(const std::string& path) {
    std::vector<std::shared_ptr<Node>> out;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto it = named.lower_bound(path); it != named.end(); ++it) {
        if (it->first != path && !isUnder(it->first, path)) break;
        out.push_back(it->second);
    }
    return out;
}

// remoteList() treats a temporary name that is not in this set as a leftover and has it removed,
// so a name must be entered before it can appear on the card.
void CardFs::ownTemp(const std::string& temp, bool own) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (own) {
        ownTemps.insert(temp);
    } else {
        ownTemps.erase(temp);
    }
}

std::shared_ptr<CardFs::Node> CardFs::nodeFor(const std::string& path, const Attr& attr, bool& fresh) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Indexing inserts an empty slot for a path not yet open, and that is what fresh reports. A
    // node already there keeps its own size, since attr knows nothing of bytes still waiting to be
    // sent.
    auto& slot = named[path];
    fresh = !slot;
    if (fresh) {
        slot = std::make_shared<Node>();
        slot->path = path;
        slot->size = attr.size;
        slot->remoteSize = attr.size;
    }
    // Counted at once, so that a last close meanwhile does not let it go.
    ++slot->opens;
    return slot;
}

uint64_t CardFs::addHandle(const std::shared_ptr<Node>& node, bool writable) {
    auto h = std::make_shared<Handle>();
    h->node = node;
    h->writable = writable;
    std::lock_guard<std::mutex> lock(stateMutex);
    // The counter starts at 1 and only rises, so the number of a closed descriptor does not come
    // back for another file.
    const uint64_t fh = nextHandle++;
    handles[fh] = std::move(h);
    return fh;
}

void CardFs::movePaths(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // With from "/a" and to "/b", "/a/x" keeps its tail "/x" and becomes "/b/x".
    auto moved = [&](const std::string& p) { return p == from ? to : to + p.substr(from.size()); };
    // Renamed entries wait here until the walk is over; inserted during it, they could land ahead
    // of the iterator and be met again.
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> keep;
    for (auto it = named.lower_bound(from); it != named.end();) {
        if (it->first != from && !isUnder(it->first, from)) break;
        keep.emplace_back(moved(it->first), it->second);
        it = named.erase(it);
    }
    for (auto& kv : keep) {
        kv.second->path = kv.first;
        named[kv.first] = kv.second;
    }
    // Hidden files in a renamed folder went with it.
    for (auto& kv : handles) {
        Node& n = *kv.second->node;
        if (n.mode != Node::Mode::Name && !n.temp.empty() && isUnder(n.temp, from)) {
            // The set has to follow the new spelling, or the next listing of the renamed folder
            // would take the file for a leftover.
            ownTemps.erase(n.temp);
            n.temp = moved(n.temp);
            ownTemps.insert(n.temp);
        }
    }
}

// Works by mode: a file under its own name is renamed on the card, one being written to a
// temporary name just stays there and gives up its path, and any other is left alone. The caller
// holds the node's mutex.
int CardFs::hide(Node& n, bool removeOld) {
    dropReads(n);
    // Every Write for the name arrives before the name goes (a new head
    // may take the file to a temporary name on its way).
    sendBuffer(n);
    waitWrites(n);
    if (n.mode == Node::Mode::Name) {
        const std::string hidden = FileClient::tempNameFor(n.path);
        // Registered before the rename, so that a listing running in between spares the hidden
        // file. A refused rename takes the entry back and leaves the node's path and mode as they
        // were.
        ownTemp(hidden, true);
        int e = remoteRename(n.path, hidden);
        if (e) {
            ownTemp(hidden, false);
            return e;
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = named.find(n.path);
        // The slot is erased only if it still holds this node; another file may have taken the
        // name.
        if (it != named.end() && it->second.get() == &n) named.erase(it);
        n.mode = Node::Mode::Hidden;
        n.temp = hidden;
        n.tempMade = true;
        n.path.clear();
        return 0;
    }
    if (n.mode == Node::Mode::Temp) {
        // The old file the new contents were to replace goes now.
        if (!n.created && removeOld) {
            // An old file that is already gone is as good as removed, so -ENOENT passes. Other
            // errors return before the node changes.
            int e = remoteRemove(n.path, false);
            if (e && e != -ENOENT) return e;
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = named.find(n.path);
        if (it != named.end() && it->second.get() == &n) named.erase(it);
        n.mode = Node::Mode::Hidden;
        n.path.clear();
    }
    return 0;
}

int CardFs::open(const std::string& asked, int flags, uint64_t& fh) {
    {
        // A hidden file through its alias: the same bytes.
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = aliases.find(asked);
        if (it != aliases.end()) {
            // Counted under the same lock as the search, so a last release() cannot drop the alias
            // in between.
            ++it->second->opens;
            auto h = std::make_shared<Handle>();
            h->node = it->second;
            h->writable = (flags & O_ACCMODE) != O_RDONLY;
            fh = nextHandle++;
            handles[fh] = std::move(h);
            return 0;
        }
    }
    Attr a;
    std::string path;
    int e = lookup(asked, a, &path);
    if (e) return e;
    const int acc = flags & O_ACCMODE;
    // A folder opened for reading succeeds without a node or a handle, and fh is left untouched.
    if (a.dir) return acc == O_RDONLY ? 0 : -EISDIR;
    bool fresh = false;
    auto node = nodeFor(path, a, fresh);
    const bool writable = acc != O_RDONLY;
    if (writable && (flags & O_TRUNC)) {
        Node& n = *node;
        std::lock_guard<std::mutex> lock(n.mutex);
        // The new contents go beside the old file, which stays whole until
        // they are complete; the file's other descriptors see them at once.
        dropReads(n);
        n.buffer.drop();
        // Writes under way must finish before the state is reset, as they still belong to the old
        // contents.
        n.writes.wait();
        if (n.mode == Node::Mode::Temp) dropTemp(n);
        std::lock_guard<std::mutex> state(stateMutex);
        // From Name, a file stands at path to be replaced. From Temp the flag keeps its value,
        // because the earlier temporary file never took the name.
        if (n.mode == Node::Mode::Name) n.created = false;
        n.mode = Node::Mode::Temp;
        n.temp = FileClient::tempNameFor(path);
        ownTemps.insert(n.temp);
        n.tempMade = false;
        n.size = 0;
        n.remoteSize = 0;
        // Set although no byte was written, so that closing at once still sends the truncation to
        // the card.
        n.written = true;
        n.error = 0;
        // The descriptor being opened gets its handle only after this loop and so stays valid.
        for (auto& kv : handles) {
            if (kv.second->node == node) kv.second->stale = true;
        }
    }
    fh = addHandle(node, writable);
    return 0;
}

int CardFs::create(const std::string& asked, int flags, uint64_t& fh) {
    bool exists = false;
    const std::string path = folderSpelling(asked);
    int e = checkNew(path, exists);
    if (e) return e;
    if (exists) return flags & O_EXCL ? -EEXIST : open(path, flags, fh);
    bool fresh = false;
    auto node = nodeFor(path, Attr{}, fresh);
    // If another open made the node since checkNew(), its state is kept and this descriptor simply
    // joins it.
    if (fresh) {
        Node& n = *node;
        std::lock_guard<std::mutex> lock(n.mutex);
        std::lock_guard<std::mutex> state(stateMutex);
        n.mode = Node::Mode::Temp;
        n.created = true;
        // Makes release() sync a file that was created and closed without a write.
        n.written = true;
        n.temp = FileClient::tempNameFor(path);
        ownTemps.insert(n.temp);
    }
    fh = addHandle(node, true);
    return 0;
}

int CardFs::flush(uint64_t fh) {
    auto hp = handleOf(fh);
    // Unlike fsync(), which answers -EBADF for an unknown descriptor and also syncs through a
    // read-only one, this has nothing to report for either.
    if (!hp || !hp->writable) return 0;
    Node& n = *hp->node;
    std::lock_guard<std::mutex> lock(n.mutex);
    // Its bytes were cut away by another open: nothing of it to send.
    if (hp->stale) return 0;
    return n.written ? sync(n) : n.error.load();
}

int CardFs::fsync(uint64_t fh) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    Node& n = *hp->node;
    std::lock_guard<std::mutex> lock(n.mutex);
    if (hp->stale) return 0;
    return n.written ? sync(n) : n.error.load();
}

int CardFs::release(uint64_t fh) {
    // Declared before the node's lock and so destroyed after it: the node outlives its mutex's
    // unlocking even when this was the last reference.
    std::shared_ptr<Handle> hp;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = handles.find(fh);
        if (it == handles.end()) return 0;
        hp = it->second;
        handles.erase(it);
    }
    Node& n = *hp->node;
    std::lock_guard<std::mutex> lock(n.mutex);
    bool last = false;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        // Only looked at here. The count drops at the end, so an open() during the sync still
        // finds the node by name; it raises 1 to 2, the decrement leaves 1, and the entries stay.
        last = n.opens == 1;
    }
    // What the last descriptor leaves goes to the card, under its name.
    if (last && n.written && !n.error && (n.mode == Node::Mode::Name || n.mode == Node::Mode::Temp)) sync(n);
    if (last) {
        dropReads(n);
        n.buffer.drop();
        n.writes.wait();
        // Reached in Temp mode when the contents did not get placed: the temporary file goes and
        // path is not touched. The wait above keeps a late Write from arriving after the removal.
        if (n.mode != Node::Mode::Name) dropTemp(n);
    }
    std::lock_guard<std::mutex> state(stateMutex);
    if (--n.opens == 0) {
        auto it = named.find(n.path);
        if (!n.path.empty() && it != named.end() && it->second == hp->node) named.erase(it);
        for (auto a = aliases.begin(); a != aliases.end();) {
            a = a->second == hp->node ? aliases.erase(a) : std::next(a);
        }
    }
    return 0;
}

}  // namespace mount
}  // namespace tovira
