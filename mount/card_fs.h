// The card as a file system: the operations a kernel file-system interface
// asks for, each answered through the file client, with no knowledge of
// FUSE itself. Paths are the card's ("/switch/a.nro"); results are 0 (or a
// byte count) or a negative errno value.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/file_client.h"

namespace tovira {
namespace mount {

// The errno value a refused request stands for, from the status the console
// answered with (errno numbers, or the console system's result codes).
int errnoFromStatus(uint32_t status);

// 0 when the card can hold name as one entry of a folder; else -EINVAL (a
// character or an ending a FAT card refuses, bytes that are not UTF-8) or
// -ENAMETOOLONG (more than 255 UTF-16 units).
int checkCardName(const std::string& name);

class CardFs {
public:
    struct Options {
        uid_t uid = 0;
        gid_t gid = 0;
        time_t time = 0;  // shown as every entry's times
        // How long a listing answers for the names in it.
        std::chrono::milliseconds listingLife{3000};
        // A ping after this long without an exchange finds a console that
        // went away while nobody used the mount (0: never).
        std::chrono::milliseconds idlePing{3000};
    };

    CardFs(FileClient& client, const Options& options);
    ~CardFs();
    CardFs(const CardFs&) = delete;
    CardFs& operator=(const CardFs&) = delete;

    // Called once, from whichever thread meets it, when the link fails: the
    // mount is then to end. The calls under way and all later ones get -EIO.
    void setOnLost(std::function<void()> fn);
    bool lost() const { return linkLost.load(); }
    std::string lostReason() const;

    int getattr(const std::string& path, struct stat& st);
    // Fills names with each entry and its attributes, in the card's order.
    int readdir(const std::string& path, std::vector<std::pair<std::string, struct stat>>& entries);
    int open(const std::string& path, int flags, uint64_t& fh);
    int create(const std::string& path, int flags, uint64_t& fh);
    // Bytes read (0 at the end) or -errno.
    long read(uint64_t fh, char* buf, size_t size, uint64_t offset);
    long write(uint64_t fh, const char* buf, size_t size, uint64_t offset);
    // At close: a file written to a temporary name takes its real name now.
    int flush(uint64_t fh);
    int fsync(uint64_t fh);
    int release(uint64_t fh);
    int mkdir(const std::string& path);
    int rmdir(const std::string& path);
    int unlink(const std::string& path);
    int rename(const std::string& from, const std::string& to, bool noReplace);
    int truncate(const std::string& path, uint64_t size);
    int statFs(struct statvfs& st);

    // Ends the work in flight: files still open keep their old contents
    // (their temporary names are removed, in-place writes are sent), the
    // background threads stop. Called once the kernel sends nothing more.
    void shutdown();

private:
    struct Attr {
        bool dir = false;
        uint64_t size = 0;
    };
    struct Listing {
        std::chrono::steady_clock::time_point at;
        std::unordered_map<std::string, Attr> names;
        // How many names fold to each ASCII-folded spelling.
        std::unordered_map<std::string, int> folded;
    };
    struct Handle;
    struct Chunk;

    // The client's calls, one at a time, each with its failure read before
    // another call can replace it: 0, the refusal's errno, or -EIO for a
    // link that failed (the mount then ends).
    int remoteStat(const std::string& path, Attr& attr);
    int remoteList(const std::string& path, std::vector<std::pair<std::string, Attr>>& entries);
    int remoteRead(const std::string& path, uint64_t offset, uint64_t want, FileClient::ReadChunk& out);
    int remoteWrite(const std::string& path, uint64_t offset, const uint8_t* data, size_t len);
    // A Write whose payload (the packed path, then len bytes) is built.
    int sendWrite(uint64_t offset, size_t len, const std::vector<uint8_t>& payload);
    int remoteMkdir(const std::string& path);
    int remoteRemove(const std::string& path, bool recursive);
    int remoteRename(const std::string& from, const std::string& to);
    int remotePlace(const std::string& temp, const std::string& target);
    int remoteStatFs(uint64_t& total, uint64_t& free);
    // After a failed client call, under opMutex.
    int failure();
    void markLost(const std::string& reason);

    // The attributes of path: from an open file written under it, from a
    // fresh listing of its folder, or from a new listing of that folder.
    int lookup(const std::string& path, Attr& attr);
    // Lists dir into the cache; entries as the card gave them, filtered.
    int listInto(const std::string& dir, std::vector<std::pair<std::string, Attr>>* out);
    // Whether a fresh listing of dir is cached; if so, attr of name (found tells).
    bool cached(const std::string& dir, const std::string& name, Attr& attr, bool& found);
    void cachePut(const std::string& path, const Attr& attr);
    void cacheDrop(const std::string& path);
    void cacheDropTree(const std::string& path);
    // 0 when a new entry may be made at path: its name fits the card, nothing
    // stands there, and no entry the card would take for the same name.
    int checkNew(const std::string& path, bool& exists);

    void fillStat(const Attr& attr, struct stat& st) const;
    std::shared_ptr<Handle> handleOf(uint64_t fh);
    // Writable files open under path whose data are not yet under its name.
    std::vector<std::shared_ptr<Handle>> writersOf(const std::string& path);
    uint64_t addHandle(std::shared_ptr<Handle> h);

    // Handle work, each with the handle's mutex held.
    int sendBuffered(Handle& h, bool wait);
    // Sends the buffered bytes as one Write, their buffer as its payload.
    int queueBuffer(Handle& h);
    // Sends a built Write (offset, len bytes, payload) on the side thread;
    // its failure is kept in the handle for the next write or the close.
    void sendLater(Handle& h, uint64_t offset, size_t len, std::shared_ptr<const std::vector<uint8_t>> payload);
    int queueWrite(Handle& h, uint64_t offset, std::vector<uint8_t> data);
    int commit(Handle& h);
    void discardTemp(Handle& h);
    int waitSends(Handle& h);
    // Copies bytes [from, to) of src into dst at the same offsets.
    int copyRange(const std::string& src, const std::string& dst, uint64_t from, uint64_t to);
    // Makes path hold only its first size bytes (or size bytes, zero-filled).
    int resize(Handle* h, const std::string& path, uint64_t size);
    long readChunked(Handle& h, char* buf, size_t size, uint64_t offset);
    // Starts the Read of the frame at next on the side thread, unless one is
    // under way or held.
    void readAhead(Handle& h, const std::string& target, uint64_t next);

    void pingLoop();

    FileClient& client;
    Options opts;
    std::mutex opMutex;  // one client call (and its failure) at a time
    std::chrono::steady_clock::time_point lastExchange;  // guarded by opMutex

    std::atomic<bool> linkLost{false};
    mutable std::mutex lostMutex;
    std::string lostText;
    std::function<void()> onLost;

    std::mutex stateMutex;  // guards the cache and the handle table
    std::map<std::string, Listing> listings;
    std::map<uint64_t, std::shared_ptr<Handle>> handles;
    uint64_t nextHandle = 1;
    // Temporary names of files being written: the sweep of leftovers spares them.
    std::set<std::string> ownTemps;

    std::mutex pingMutex;
    std::condition_variable pingWake;
    bool stopping = false;
    std::thread pinger;
};

}  // namespace mount
}  // namespace tovira
