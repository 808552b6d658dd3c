// The card file system: names and their attributes (the listings kept,
// lookups, the checks of a new name) and the operations on folders and names.
#include <cerrno>
#include <cstring>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"

namespace tovira {
namespace mount {

// ---- names and their attributes ----

void CardFs::fillStat(const Attr& attr, struct stat& st) const {
    std::memset(&st, 0, sizeof st);
    st.st_mode = attr.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    // 1 for folders too: tools that count subfolders by links then do not.
    st.st_nlink = 1;
    st.st_uid = opts.uid;
    st.st_gid = opts.gid;
    st.st_size = off_t(attr.size);
    st.st_blocks = blkcnt_t((attr.size + 511) / 512);
    // Programs that size their buffers by it then ask for whole frames.
    st.st_blksize = blksize_t(proto::kMaxPayload);
    st.st_atime = st.st_mtime = st.st_ctime = opts.time;
}

bool CardFs::cached(const std::string& dir, const std::string& name, Attr& attr, bool& found) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = listings.find(dir);
    if (it == listings.end() || Clock::now() - it->second.at > opts.listingLife) return false;
    auto e = it->second.names.find(name);
    found = e != it->second.names.end();
    if (found) attr = e->second;
    return true;
}

void CardFs::cachePut(const std::string& path, const Attr& attr) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = listings.find(parentOf(path));
    if (it == listings.end()) return;
    const std::string name = leafOf(path);
    if (!it->second.names.count(name)) ++it->second.folded[foldAscii(name)];
    it->second.names[name] = attr;
}

void CardFs::cacheDrop(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = listings.find(parentOf(path));
    if (it == listings.end()) return;
    const std::string name = leafOf(path);
    if (!it->second.names.erase(name)) return;
    auto f = it->second.folded.find(foldAscii(name));
    if (f != it->second.folded.end() && --f->second == 0) it->second.folded.erase(f);
}

void CardFs::cacheDropTree(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto it = listings.begin(); it != listings.end();) {
        it = it->first == path || isUnder(it->first, path) ? listings.erase(it) : std::next(it);
    }
}

int CardFs::listInto(const std::string& dir, std::vector<std::pair<std::string, Attr>>* out) {
    std::vector<std::pair<std::string, Attr>> entries;
    int e = remoteList(dir, entries);
    if (e) return e;
    Listing l;
    l.at = Clock::now();
    l.names.reserve(entries.size());
    for (const auto& p : entries) {
        if (l.names.emplace(p.first, p.second).second) ++l.folded[foldAscii(p.first)];
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (listings.size() >= kListingsKept && !listings.count(dir)) {
            auto oldest = std::min_element(listings.begin(), listings.end(),
                                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            listings.erase(oldest);
        }
        listings[dir] = std::move(l);
    }
    if (out) *out = std::move(entries);
    return 0;
}

int CardFs::lookup(const std::string& path, Attr& attr) {
    if (path == "/") {
        attr = Attr{true, 0};
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bool any = false;
        uint64_t size = 0;
        for (const auto& kv : handles) {
            const Handle& h = *kv.second;
            if (!h.writable || h.orphan || h.path != path) continue;
            any = true;
            size = std::max(size, h.size.load());
        }
        if (any) {
            attr = Attr{false, size};
            return 0;
        }
    }
    const std::string dir = parentOf(path);
    const std::string name = leafOf(path);
    bool found = false;
    if (cached(dir, name, attr, found)) return found ? 0 : -ENOENT;
    // One listing answers for every name of the folder: ls -l, find and
    // cp -R then cost one List a folder, not one Stat an entry. It also
    // shows the names as the card spells them, which a Stat on a card that
    // ignores case would not.
    int e = listInto(dir, nullptr);
    if (e) return e == -EISDIR ? -ENOTDIR : e;
    if (cached(dir, name, attr, found)) return found ? 0 : -ENOENT;
    return remoteStat(path, attr);
}

int CardFs::checkNew(const std::string& path, bool& exists) {
    const std::string name = leafOf(path);
    int e = checkCardName(name);
    if (e) return e;
    Attr a;
    e = lookup(path, a);
    exists = e == 0;
    if (e != -ENOENT) return e;
    // A card that ignores case (or folds other letters) may hold this name
    // under another spelling; made anyway, one would replace or merge with
    // the other. Asked only where the listing shows such a spelling, or the
    // name has letters the listing cannot compare.
    bool similar = hasNonAscii(name);
    if (!similar) {
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = listings.find(parentOf(path));
        similar = it == listings.end() || it->second.folded.count(foldAscii(name)) != 0;
    }
    if (!similar) return 0;
    e = remoteStat(path, a);
    if (e == 0) return -EEXIST;
    return e == -ENOENT ? 0 : e;
}

int CardFs::getattr(const std::string& path, struct stat& st) {
    Attr a;
    int e = lookup(path, a);
    if (e == 0) fillStat(a, st);
    return e;
}

int CardFs::readdir(const std::string& path, std::vector<std::pair<std::string, struct stat>>& out) {
    std::vector<std::pair<std::string, Attr>> entries;
    int e = listInto(path, &entries);
    if (e) return e;
    // Files being written that have not yet taken their names show too.
    std::set<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const auto& kv : handles) {
            const Handle& h = *kv.second;
            if (h.writable && !h.orphan && parentOf(h.path) == path) pending.insert(leafOf(h.path));
        }
    }
    out.clear();
    out.reserve(entries.size() + pending.size());
    for (const auto& p : entries) {
        struct stat st;
        fillStat(p.second, st);
        if (!pending.empty()) pending.erase(p.first);
        out.emplace_back(p.first, st);
    }
    for (const std::string& name : pending) {
        Attr a;
        if (lookup(joinPath(path, name), a) != 0) continue;
        struct stat st;
        fillStat(a, st);
        out.emplace_back(name, st);
    }
    return 0;
}

// ---- folders, names, sizes ----

int CardFs::mkdir(const std::string& path) {
    bool exists = false;
    int e = checkNew(path, exists);
    if (e) return e;
    if (exists) return -EEXIST;
    if ((e = remoteMkdir(path))) return e;
    cachePut(path, Attr{true, 0});
    // A new folder is empty: what is made in it next needs no listing.
    std::lock_guard<std::mutex> lock(stateMutex);
    Listing& l = listings[path];
    l.at = Clock::now();
    l.names.clear();
    l.folded.clear();
    return 0;
}

int CardFs::rmdir(const std::string& path) {
    if (path == "/") return -EBUSY;
    Attr a;
    int e = lookup(path, a);
    if (e) return e;
    if (!a.dir) return -ENOTDIR;
    // Asked first, so that no console can take the folder's contents with it.
    std::vector<std::pair<std::string, Attr>> entries;
    if ((e = listInto(path, &entries))) return e;
    if (!entries.empty()) return -ENOTEMPTY;
    if ((e = remoteRemove(path, false))) return e;
    cacheDrop(path);
    cacheDropTree(path);
    return 0;
}

int CardFs::unlink(const std::string& path) {
    bool onCard = true;
    for (auto& hp : writersOf(path)) {
        if (hp->path != path) continue;
        std::lock_guard<std::mutex> lock(hp->mutex);
        if (hp->mode == Handle::Mode::Temp && !hp->committed) {
            if (hp->created) onCard = false;
            hp->dropBuffer();
            discardTemp(*hp);
            hp->committed = true;
        }
        std::lock_guard<std::mutex> state(stateMutex);
        hp->orphan = true;
    }
    Attr a;
    if (onCard) {
        int e = lookup(path, a);
        if (e) return e;
        if (a.dir) return -EISDIR;
        if ((e = remoteRemove(path, false))) return e;
    }
    cacheDrop(path);
    return 0;
}

int CardFs::rename(const std::string& from, const std::string& to, bool noReplace) {
    if (from == to) return 0;
    int e = checkCardName(leafOf(to));
    if (e) return e;
    if (isUnder(to, from)) return -EINVAL;
    // Files written under the old name take it first, so that the rename
    // moves their new contents.
    for (auto& hp : writersOf(from)) {
        std::lock_guard<std::mutex> lock(hp->mutex);
        if (hp->mode == Handle::Mode::Temp && !hp->committed && (e = commit(*hp))) return e;
    }
    Attr af, at;
    if ((e = lookup(from, af))) return e;
    e = lookup(to, at);
    const bool exists = e == 0;
    if (e && e != -ENOENT) return e;
    if (exists && noReplace) return -EEXIST;
    if (exists && af.dir != at.dir) return af.dir ? -ENOTDIR : -EISDIR;
    if (!exists) {
        // A name the card takes for another entry's (a renamed case of
        // the same entry is fine).
        const bool sameEntry = parentOf(from) == parentOf(to) && foldAscii(leafOf(from)) == foldAscii(leafOf(to));
        bool stub = false;
        if (!sameEntry && (e = checkNew(to, stub))) return e;
    }
    e = remoteRename(from, to);
    if (e && exists && e != -EIO) {
        // Some consoles refuse to rename onto an existing name: the old one
        // goes first (a folder only when empty, as rename(2) allows).
        if (at.dir) {
            std::vector<std::pair<std::string, Attr>> entries;
            if ((e = listInto(to, &entries))) return e;
            if (!entries.empty()) return -ENOTEMPTY;
        }
        if ((e = remoteRemove(to, false))) return e;
        e = remoteRename(from, to);
    }
    if (e) return e;
    cacheDrop(from);
    cacheDrop(to);
    cachePut(to, af);
    if (af.dir) {
        cacheDropTree(from);
        cacheDropTree(to);
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto& kv : handles) {
        Handle& h = *kv.second;
        if (h.path == from) {
            h.path = to;
        } else if (isUnder(h.path, from)) {
            h.path = to + h.path.substr(from.size());
        }
    }
    return 0;
}

}  // namespace mount
}  // namespace tovira
