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

// proto::checkCardName as the mount answers it: 0 when the card can hold
// name as one entry of a folder; else -EINVAL (a character or an ending a
// FAT card refuses, bytes that are not UTF-8) or -ENAMETOOLONG (more than
// 255 UTF-16 units).
int cardNameErrno(const std::string& name);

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
    // The attributes of an open file, through its descriptor: still there
    // after its name was removed or replaced.
    int fgetattr(uint64_t fh, struct stat& st);
    // Fills names with each entry and its attributes, in the card's order.
    int readdir(const std::string& path, std::vector<std::pair<std::string, struct stat>>& entries);
    int open(const std::string& path, int flags, uint64_t& fh);
    int create(const std::string& path, int flags, uint64_t& fh);
    // Bytes read (0 at the end) or -errno.
    long read(uint64_t fh, char* buf, size_t size, uint64_t offset);
    // One stretch of a read's bytes where the file system keeps them; data
    // null for zeros (past what the card holds, up to the file's size).
    struct Piece {
        const uint8_t* data;
        size_t size;
    };
    // read() without the copy: the stretches of the same bytes, in order.
    // What holds them is added to held; they stay as they are while held
    // lives, whatever the file system does meanwhile.
    long readPieces(uint64_t fh, size_t size, uint64_t offset, std::vector<Piece>& pieces,
                    std::vector<std::shared_ptr<const void>>& held);
    long write(uint64_t fh, const char* buf, size_t size, uint64_t offset);
    // At close, and at fsync: the bytes written so far are on the card under
    // the file's own name when these return 0 (a file written to a temporary
    // name takes its real name then, and goes on from there).
    int flush(uint64_t fh);
    int fsync(uint64_t fh);
    int release(uint64_t fh);
    int mkdir(const std::string& path);
    int rmdir(const std::string& path);
    int unlink(const std::string& path);
    int rename(const std::string& from, const std::string& to, bool noReplace);
    int truncate(const std::string& path, uint64_t size);
    // An open file whose name goes (removed, or about to be replaced): its
    // bytes move to a hidden name of the mount's own, readable and writable
    // through its descriptors until the last one closes, and alias (the name
    // a kernel interface picked for it) stands for it until unlinked.
    // -ENOENT when no file is open at path.
    int hideOpen(const std::string& path, const std::string& alias);
    // truncate through an open file's descriptor.
    int ftruncate(uint64_t fh, uint64_t size);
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
        // Names that a Stat found absent though a listed name folds alike.
        std::set<std::string> absent;
        // The names by their folded key, made at the first name not listed.
        std::unordered_multimap<std::string, std::string> keys;
        bool keyed = false;
    };
    // A change the mount made to an entry, laid over listings that may have
    // been read before the card had it.
    struct Change {
        bool present = false;
        Attr attr;
        std::chrono::steady_clock::time_point at;  // when the card had it
    };
    struct Node;
    struct Handle;
    struct Chunk;

    // The client's calls, each with its own result: 0, the refusal's errno,
    // or -EIO for a link that failed (the mount then ends).
    template <class Call>
    int remote(Call&& call);
    int remoteStat(const std::string& path, Attr& attr);
    int remoteList(const std::string& path, std::vector<std::pair<std::string, Attr>>& entries);
    int remoteRead(const std::string& path, uint64_t offset, uint64_t want, FileClient::ReadChunk& out);
    int remoteWrite(const std::string& path, uint64_t offset, const uint8_t* data, size_t len);
    int remoteFrame(FileClient::WriteFrame& frame);
    int remoteMkdir(const std::string& path);
    int remoteRemove(const std::string& path, bool recursive);
    int remoteRename(const std::string& from, const std::string& to);
    int remotePlace(const std::string& temp, const std::string& target);
    int remoteStatFs(uint64_t& total, uint64_t& free);
    // The errno of a failed client call; a link that failed ends the mount.
    int failure(const Result& r);
    void markLost(const std::string& reason);

    // ---- names (card_fs_tree.cpp) ----
    // The attributes of path, and the path as the card spells it (a card
    // that folds case finds "a.txt" as its "A.txt"): from a file open
    // under it, from a fresh listing of its folder, or from a new one.
    int lookup(const std::string& path, Attr& attr, std::string* onCard = nullptr);
    // path with the folders on its way as the card spells them.
    std::string folderSpelling(const std::string& path);
    // Lists dir into the cache; entries as the card gave them, filtered,
    // with the mount's own changes laid over them.
    int listInto(const std::string& dir, std::vector<std::pair<std::string, Attr>>* out);
    // Whether a fresh listing of dir is cached; if so, attr of name (found
    // tells) and, when name is not there, a listed name folding alike.
    bool cached(const std::string& dir, const std::string& name, Attr& attr, bool& found, std::string* alike);
    // The mount's own change to an entry: into the cached listing and over
    // later ones that may not show it yet.
    void noteChange(const std::string& path, bool present, const Attr& attr);
    void cacheDropTree(const std::string& path);
    void cacheForget(const std::string& dir);
    // 0 when a new entry may be made at path: its name fits the card, nothing
    // stands there, and no entry the card would take for the same name.
    int checkNew(const std::string& path, bool& exists);
    // A rename between two spellings the card takes for one entry.
    int renameSpelling(const std::string& from, const std::string& to);
    void fillStat(const Attr& attr, struct stat& st) const;

    // ---- open files (card_fs_open.cpp) ----
    std::shared_ptr<Handle> handleOf(uint64_t fh);
    // The open file named path, if any.
    std::shared_ptr<Node> nodeAt(const std::string& path);
    // Open files under folder path (itself included).
    std::vector<std::shared_ptr<Node>> nodesUnder(const std::string& path);
    uint64_t addHandle(const std::shared_ptr<Node>& node, bool writable);
    // The open file at path, made for it when there is none.
    std::shared_ptr<Node> nodeFor(const std::string& path, const Attr& attr, bool& fresh);
    // An open file loses its name (unlinked or replaced): its bytes stand
    // under a hidden name until its last descriptor closes. Node locked.
    int hide(Node& n, bool keepOnCard);
    // Points the open files under from at to (a renamed file or folder).
    void movePaths(const std::string& from, const std::string& to);
    // With the temp name made: the sweep of leftovers spares it.
    void ownTemp(const std::string& temp, bool own);

    // ---- writes (card_fs_write.cpp), with the node's mutex held ----
    // Sends what is buffered as one Write on the side thread.
    int sendBuffer(Node& n);
    // Queues a Write of data at offset on the side thread (gaps filled
    // with zeros, a new head taking the file to a fresh temporary name).
    int queueWrite(Node& n, uint64_t offset, std::vector<uint8_t> data);
    void sendLater(Node& n, FileClient::WriteFrame frame);
    // Waits for the Writes under way; the sticky error.
    int waitWrites(Node& n);
    // What was written is on the card under the file's name (or its hidden
    // one): buffer and zeros sent, a temporary file placed.
    int sync(Node& n);
    int place(Node& n);
    // Removes the temporary file a node writes to (Temp, Hidden).
    void dropTemp(Node& n);
    // Copies bytes [from, to) of src into dst at the same offsets.
    int copyRange(const std::string& src, const std::string& dst, uint64_t from, uint64_t to);
    // A fresh temporary file beside path holding the first size bytes of src.
    int freshCopy(const std::string& path, const std::string& src, uint64_t size, std::string& fresh);
    int resizeNode(Node& n, uint64_t size);
    // Refuses a size the card has no room for: ENOSPC, EFBIG.
    int checkGrowth(uint64_t from, uint64_t to);

    // ---- reads (card_fs_read.cpp), with the node's mutex held ----
    // Each stretch of the bytes read goes to take, in order (data null for
    // zeros, chunk what holds the bytes).
    using TakePiece = std::function<void(const uint8_t* data, size_t size, const std::shared_ptr<Chunk>& chunk)>;
    long readNode(Node& n, size_t size, uint64_t offset, const TakePiece& take);
    void readAhead(Node& n, const std::string& target, uint64_t next);
    // Drops what was read ahead: the file's bytes changed. Waits for a
    // Read under way.
    void dropReads(Node& n);

    void pingLoop();

    FileClient& client;
    Options opts;

    // Lock order: nodes' mutexes (several in address order) before
    // stateMutex; lostMutex and pingMutex are taken alone. No client call is
    // made with stateMutex held (the client serialises its exchanges itself).
    // When the last exchange began, for the idle ping (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> lastExchange;
    // A Write was refused as past the largest file the card holds.
    std::atomic<bool> fileTooBigSeen{false};

    std::atomic<bool> linkLost{false};
    mutable std::mutex lostMutex;
    std::string lostText;
    std::function<void()> onLost;

    std::mutex stateMutex;  // guards what follows, and every node's path, mode and temp
    std::map<std::string, Listing> listings;
    // The mount's own recent changes: folder → name → change.
    std::map<std::string, std::map<std::string, Change>> changes;
    // Folders found under another spelling than the card's: asked → card's.
    std::map<std::string, std::string> spellings;
    std::map<uint64_t, std::shared_ptr<Handle>> handles;
    // Open files by their name on the card; hidden ones are only in handles,
    // and under the aliases hideOpen() was given.
    std::map<std::string, std::shared_ptr<Node>> named;
    std::map<std::string, std::shared_ptr<Node>> aliases;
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
