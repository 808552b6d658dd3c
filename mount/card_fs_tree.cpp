// The card file system: names and their attributes (the listings kept, the
// mount's own changes laid over them, lookups as the card folds names, the
// checks of a new name) and the operations on folders and names.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mount/card_fs.h"
#include "mount/card_fs_parts.h"
#include "proto/card_names.h"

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

bool CardFs::cached(const std::string& dir, const std::string& name, Attr& attr, bool& found, std::string* alike) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = listings.find(dir);
    if (it == listings.end() || Clock::now() - it->second.at > opts.listingLife) return false;
    Listing& l = it->second;
    auto e = l.names.find(name);
    found = e != l.names.end();
    if (found) {
        attr = e->second;
        return true;
    }
    if (alike && !l.absent.count(name)) {
        // A card that folds names may hold this one under another spelling.
        if (!l.keyed) {
            l.keys.clear();
            for (const auto& kv : l.names) l.keys.emplace(proto::nameKey(kv.first), kv.first);
            l.keyed = true;
        }
        auto k = l.keys.find(proto::nameKey(name));
        if (k != l.keys.end()) {
            *alike = k->second;
            attr = l.names[k->second];
        }
    }
    return true;
}

void CardFs::noteChange(const std::string& path, bool present, const Attr& attr) {
    const std::string dir = parentOf(path);
    const std::string name = leafOf(path);
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto now = Clock::now();
    auto& mine = changes[dir];
    for (auto it = mine.begin(); it != mine.end();) {
        it = now - it->second.at > kChangesKept ? mine.erase(it) : std::next(it);
    }
    Change& c = mine[name];
    c.present = present;
    c.attr = attr;
    c.at = now;
    auto it = listings.find(dir);
    if (it == listings.end()) return;
    Listing& l = it->second;
    const bool listed = l.names.count(name) != 0;
    if (present) {
        l.names[name] = attr;
        l.absent.erase(name);
        if (l.keyed && !listed) l.keys.emplace(proto::nameKey(name), name);
    } else if (listed) {
        l.names.erase(name);
        if (l.keyed) {
            auto range = l.keys.equal_range(proto::nameKey(name));
            for (auto k = range.first; k != range.second; ++k) {
                if (k->second == name) {
                    l.keys.erase(k);
                    break;
                }
            }
        }
    }
}

void CardFs::cacheDropTree(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    for (auto it = listings.begin(); it != listings.end();) {
        it = it->first == path || isUnder(it->first, path) ? listings.erase(it) : std::next(it);
    }
    for (auto it = changes.begin(); it != changes.end();) {
        it = it->first == path || isUnder(it->first, path) ? changes.erase(it) : std::next(it);
    }
    // Folders found under other spellings may have moved with it.
    spellings.clear();
}

void CardFs::cacheForget(const std::string& dir) {
    std::lock_guard<std::mutex> lock(stateMutex);
    listings.erase(dir);
}

int CardFs::listInto(const std::string& dir, std::vector<std::pair<std::string, Attr>>* out) {
    const auto asked = Clock::now();
    std::vector<std::pair<std::string, Attr>> entries;
    int e = remoteList(dir, entries);
    if (e) return e;
    Listing l;
    l.at = Clock::now();
    l.names.reserve(entries.size());
    for (const auto& p : entries) l.names.emplace(p.first, p.second);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // What the mount changed while the card was being asked may not
        // show yet; what it changed before is in the answer.
        auto mine = changes.find(dir);
        if (mine != changes.end()) {
            for (auto it = mine->second.begin(); it != mine->second.end();) {
                if (it->second.at < asked) {
                    it = mine->second.erase(it);
                    continue;
                }
                const Change& c = it->second;
                const bool listed = l.names.count(it->first) != 0;
                if (c.present) {
                    l.names[it->first] = c.attr;
                } else {
                    l.names.erase(it->first);
                }
                if (out) {
                    if (c.present && !listed) {
                        entries.emplace_back(it->first, c.attr);
                    } else {
                        for (auto p = entries.begin(); p != entries.end(); ++p) {
                            if (p->first != it->first) continue;
                            if (c.present) {
                                p->second = c.attr;
                            } else {
                                entries.erase(p);
                            }
                            break;
                        }
                    }
                }
                ++it;
            }
            if (mine->second.empty()) changes.erase(mine);
        }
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

std::string CardFs::folderSpelling(const std::string& path) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (spellings.empty()) return path;
    for (std::string p = path;; p = parentOf(p)) {
        auto it = spellings.find(p);
        if (it != spellings.end()) return it->second + path.substr(p.size());
        if (p == "/") return path;
    }
}

int CardFs::lookup(const std::string& asked, Attr& attr, std::string* onCard) {
    if (asked == "/") {
        attr = Attr{true, 0};
        if (onCard) *onCard = asked;
        return 0;
    }
    const std::string path = folderSpelling(asked);
    const std::string dir = parentOf(path);
    const std::string name = leafOf(path);
    // No card holds such a name: no lookup can find it.
    if (cardNameErrno(name) == -ENAMETOOLONG) return -ENAMETOOLONG;
    if (onCard) *onCard = path;
    {
        // An open file knows its size better than any listing.
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = named.find(path);
        if (it != named.end() || (it = aliases.find(path)) != aliases.end()) {
            attr = Attr{false, it->second->size.load()};
            return 0;
        }
    }
    bool found = false;
    std::string alike;
    if (!cached(dir, name, attr, found, &alike)) {
        // One listing answers for every name of the folder: ls -l, find and
        // cp -R then cost one List a folder, not one Stat an entry. It also
        // shows the names as the card spells them.
        int e = listInto(dir, nullptr);
        if (e) return e == -EISDIR ? -ENOTDIR : e;
        if (!cached(dir, name, attr, found, &alike)) return remoteStat(path, attr);
    }
    if (found) return 0;
    if (alike.empty()) {
        // A new file not yet on the card may be this one on a card that
        // folds names: it takes its name now, so that the card can tell.
        std::shared_ptr<Node> pending;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            const std::string key = proto::nameKey(name);
            for (auto it = named.upper_bound(dir); it != named.end() && isUnder(it->first, dir); ++it) {
                if (parentOf(it->first) == dir && it->second->created && proto::nameKey(leafOf(it->first)) == key) {
                    pending = it->second;
                    break;
                }
            }
        }
        if (!pending) return -ENOENT;
        {
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->mode == Node::Mode::Temp && pending->created) {
                if (int e = sync(*pending)) return e;
            }
        }
        if (!cached(dir, name, attr, found, &alike)) return remoteStat(path, attr);
        if (found) return 0;
        if (alike.empty()) return -ENOENT;
    }
    // The folder holds a name that folds alike: whether the card takes the
    // two for one entry, one Stat tells.
    Attr asStat;
    int e = remoteStat(path, asStat);
    if (e == -ENOENT) {
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = listings.find(dir);
        if (it != listings.end()) it->second.absent.insert(name);
        return -ENOENT;
    }
    if (e) return e;
    const std::string stored = joinPath(dir, alike);
    if (onCard) *onCard = stored;
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = named.find(stored);
    if (it != named.end()) attr = Attr{false, it->second->size.load()};
    if (attr.dir) spellings[path] = stored;
    return 0;
}

int CardFs::checkNew(const std::string& path, bool& exists) {
    int e = cardNameErrno(leafOf(path));
    if (e) return e;
    Attr a;
    e = lookup(path, a);
    exists = e == 0;
    return e == -ENOENT ? 0 : e;
}

int CardFs::getattr(const std::string& path, struct stat& st) {
    Attr a;
    int e = lookup(path, a);
    if (e == 0) fillStat(a, st);
    return e;
}

int CardFs::fgetattr(uint64_t fh, struct stat& st) {
    auto hp = handleOf(fh);
    if (!hp) return -EBADF;
    fillStat(Attr{false, hp->node->size.load()}, st);
    return 0;
}

int CardFs::readdir(const std::string& asked, std::vector<std::pair<std::string, struct stat>>& out) {
    const std::string path = folderSpelling(asked);
    std::vector<std::pair<std::string, Attr>> entries;
    int e = listInto(path, &entries);
    if (e) return e;
    {
        // Open files give their sizes, and those not yet under their names
        // show too.
        std::lock_guard<std::mutex> lock(stateMutex);
        std::set<std::string> pending;
        for (auto it = named.upper_bound(path); it != named.end() && isUnder(it->first, path); ++it) {
            if (parentOf(it->first) == path) pending.insert(leafOf(it->first));
        }
        for (auto& p : entries) {
            if (pending.empty()) break;
            auto it = named.find(joinPath(path, p.first));
            if (it == named.end()) continue;
            p.second = Attr{false, it->second->size.load()};
            pending.erase(p.first);
        }
        for (const std::string& name : pending) {
            entries.emplace_back(name, Attr{false, named[joinPath(path, name)]->size.load()});
        }
    }
    out.clear();
    out.reserve(entries.size());
    for (const auto& p : entries) {
        struct stat st;
        fillStat(p.second, st);
        out.emplace_back(p.first, st);
    }
    return 0;
}

// ---- folders, names ----

int CardFs::mkdir(const std::string& asked) {
    const std::string path = folderSpelling(asked);
    bool exists = false;
    int e = checkNew(path, exists);
    if (e) return e;
    if (exists) return -EEXIST;
    if ((e = remoteMkdir(path))) return e;
    noteChange(path, true, Attr{true, 0});
    // A new folder is empty: what is made in it next needs no listing.
    std::lock_guard<std::mutex> lock(stateMutex);
    Listing& l = listings[path];
    l.at = Clock::now();
    l.names.clear();
    l.absent.clear();
    return 0;
}

int CardFs::rmdir(const std::string& asked) {
    if (asked == "/") return -EBUSY;
    Attr a;
    std::string path;
    int e = lookup(asked, a, &path);
    if (e) return e;
    if (!a.dir) return -ENOTDIR;
    // Asked first, so that no console can take the folder's contents with it.
    std::vector<std::pair<std::string, Attr>> entries;
    if ((e = listInto(path, &entries))) return e;
    if (!entries.empty()) return -ENOTEMPTY;
    if ((e = remoteRemove(path, false))) return e;
    noteChange(path, false, Attr{});
    cacheDropTree(path);
    return 0;
}

int CardFs::unlink(const std::string& asked) {
    {
        // A hidden open file's alias: its bytes go at its last close.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (aliases.erase(asked)) return 0;
    }
    Attr a;
    std::string path;
    int e = lookup(asked, a, &path);
    if (e) return e;
    if (a.dir) return -EISDIR;
    if (auto np = nodeAt(path)) {
        // Still open: its descriptors keep the bytes until the last closes.
        std::lock_guard<std::mutex> lock(np->mutex);
        if (np->path == path) {
            if ((e = hide(*np, true))) return e;
            noteChange(path, false, Attr{});
            return 0;
        }
    }
    if ((e = remoteRemove(path, false))) return e;
    noteChange(path, false, Attr{});
    return 0;
}

int CardFs::renameSpelling(const std::string& from, const std::string& to) {
    // A card may take a rename between two spellings of one entry for no
    // change at all: through a name of the mount's own, then checked.
    const std::string temp = FileClient::renameNameFor(to);
    ownTemp(temp, true);
    int e = remoteRename(from, temp);
    if (!e) {
        e = remoteRename(temp, to);
        if (e && !linkLost) remoteRename(temp, from);
    }
    ownTemp(temp, false);
    if (e) return e;
    const std::string dir = parentOf(to);
    cacheForget(dir);
    std::vector<std::pair<std::string, Attr>> entries;
    if ((e = listInto(dir, &entries))) return e;
    for (const auto& p : entries) {
        if (p.first == leafOf(to)) return 0;
    }
    return -EIO;
}

int CardFs::hideOpen(const std::string& asked, const std::string& alias) {
    Attr a;
    std::string path;
    int e = lookup(asked, a, &path);
    if (e) return e;
    auto np = nodeAt(path);
    if (!np) return -ENOENT;
    std::lock_guard<std::mutex> lock(np->mutex);
    if (np->path != path) return -ENOENT;
    if ((e = hide(*np, true))) return e;
    noteChange(path, false, Attr{});
    std::lock_guard<std::mutex> state(stateMutex);
    aliases[alias] = np;
    return 0;
}

int CardFs::rename(const std::string& fromAsked, const std::string& toAsked, bool noReplace) {
    if (fromAsked == toAsked) return 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (aliases.count(fromAsked) || aliases.count(toAsked)) return -EBUSY;
    }
    int e = cardNameErrno(leafOf(toAsked));
    if (e) return e;
    if (isUnder(toAsked, fromAsked)) return -EINVAL;
    Attr af, at;
    std::string from, to;
    if ((e = lookup(fromAsked, af, &from))) return e;
    e = lookup(toAsked, at, &to);
    const bool exists = e == 0;
    if (e && e != -ENOENT) return e;
    // As the card spells them, too: a folder into itself under another case.
    if (isUnder(to, from) || (!exists && isUnder(folderSpelling(toAsked), from))) return -EINVAL;
    // The open files that move, and one that the rename replaces, are held
    // until their names are right again (in address order: no deadlock
    // with another rename).
    std::vector<std::shared_ptr<Node>> held = nodesUnder(from);
    std::shared_ptr<Node> over = exists && !at.dir && to != from ? nodeAt(to) : nullptr;
    if (over) held.push_back(over);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& np : held) locks.emplace_back(np->mutex);
    if (exists && to == from) {
        // Two spellings of one entry on a card that folds names.
        const std::string spelled = joinPath(parentOf(from), leafOf(toAsked));
        if (spelled == from) return 0;
        for (auto& np : held) {
            dropReads(*np);
            if (np->mode == Node::Mode::Temp && (e = sync(*np))) return e;
            if (np->mode == Node::Mode::Name) {
                sendBuffer(*np);
                waitWrites(*np);
            }
        }
        if ((e = renameSpelling(from, spelled))) return e;
        movePaths(from, spelled);
        if (af.dir) cacheDropTree(from);
        return 0;
    }
    if (exists && noReplace) return -EEXIST;
    if (exists && af.dir != at.dir) return af.dir ? -ENOTDIR : -EISDIR;
    // Files written under the old name take it first, so that the rename
    // moves their new contents, and no Write for the old name follows it.
    for (auto& np : held) {
        if (np == over) continue;
        dropReads(*np);
        if (np->mode == Node::Mode::Temp && (e = sync(*np))) return e;
        if (np->mode == Node::Mode::Name) {
            sendBuffer(*np);
            waitWrites(*np);
        }
    }
    // An open file at the target keeps its bytes under a hidden name.
    std::string overName;
    if (over) {
        // Its last bytes first: they may take it to a temporary name.
        sendBuffer(*over);
        waitWrites(*over);
        const bool wasNamed = over->mode == Node::Mode::Name;
        if ((e = hide(*over, false))) return e;
        if (wasNamed) overName = over->temp;
    }
    e = remoteRename(from, to);
    if (e && exists && !overName.empty() && !linkLost) {
        // Back where it was: the rename did not happen.
        if (remoteRename(overName, to) == 0) {
            std::lock_guard<std::mutex> lock(stateMutex);
            ownTemps.erase(overName);
            over->mode = Node::Mode::Name;
            over->path = to;
            over->temp.clear();
            over->tempMade = false;
            named[to] = over;
        }
        return e;
    }
    if (e && exists && overName.empty() && e != -EIO) {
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
    noteChange(from, false, Attr{});
    noteChange(to, true, af);
    if (af.dir) {
        cacheDropTree(from);
        cacheDropTree(to);
    }
    movePaths(from, to);
    return 0;
}

}  // namespace mount
}  // namespace tovira
