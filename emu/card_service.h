// The emulated console's file service: one host folder served as the SD card
// root. It answers decoded request frames with response frames and trusts
// nothing in them: every path is resolved under the root by the service
// itself, one component at a time, without following symbolic links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/bytes.h"
#include "proto/frame.h"
#include "proto/ops.h"
#include "proto/status.h"

namespace tovira {

namespace emu {

// The status numbers the service answers with.
namespace status = proto::status;

// Maps a host errno value to the service's table.
uint32_t statusFromErrno(int err);

// The choices the device contract leaves to the console, each as this
// service makes it. The defaults are the service's own; strictest() takes
// for each the one that asks most of a client, so that a client proven
// against both holds against any console.
struct CardOptions {
    // A Write at offset 0 drops an existing file's bytes beyond its data
    // (false: they stay, as on a console that writes in place).
    bool writeTruncates = true;
    // A Rename onto an existing path replaces it as the host's rename does
    // (false: refused, kExists, whatever stands there).
    bool renameReplaces = true;
    // A Mkdir whose parent is missing makes the parents too.
    bool mkdirMakesParents = false;
    // Listing cursors are opaque large numbers, not entry indexes.
    bool opaqueCursors = false;
    // Failures carry the console system's own result codes (module and
    // description) instead of errno numbers.
    bool resultCodes = false;
    // Caps of a listing page, in payload bytes and in entries (0: no cap but
    // the frame's). A page always holds at least one entry.
    size_t pageBytes = 0;
    size_t pageEntries = 0;
    // Answers carry the request's opcode and seq (false: both 0, as on a
    // console that does not number its answers).
    bool numbersAnswers = true;
    // Names as a FAT32 or exFAT card takes them: looked up without regard to
    // case (an entry keeps the case it was made with), and a new name refused
    // when a FAT file system cannot hold it (see fatNameStatus).
    bool fatNames = false;
    // The largest file a Write may make, in bytes (0: no limit but the
    // host's). A FAT32 card holds no file of 4 GiB or more.
    uint64_t maxFileSize = 0;

    static CardOptions strictest();
    // An exFAT card ("fat") or a FAT32 card ("fat32": also the file size limit).
    static CardOptions fat();
    static CardOptions fat32();
    // Reads "default", "strictest", or a comma-separated list of
    // keep-tail, refuse-rename, mkdir-parents, opaque-cursors, result-codes,
    // unnumbered, fat, fat32, page-entries=N and page-bytes=N (each on top of
    // the defaults). False, with the word that is not one of them in error,
    // otherwise.
    static bool parse(const std::string& text, CardOptions& out, std::string& error);
    // The status code a failure goes out with under these options.
    uint32_t wireStatus(uint32_t code) const;
};

// The words CardOptions::parse takes, for usage texts (in the Chinese of
// tovira-emu's own).
extern const char* const kCardOptionsHelp;

// The largest file a FAT32 card holds: 4 GiB less one byte.
constexpr uint64_t kFat32MaxFileSize = 0xFFFFFFFFull;

// Whether a FAT file system can hold name as one entry's name: kOk, or
// kInvalid for a name that is not UTF-8, holds one of " * / : < > ? \ | or a
// control character, or ends in a dot or a space, or kNameTooLong for one of
// more than 255 UTF-16 units.
uint32_t fatNameStatus(const std::string& name);
// name with its letters in one case, as a FAT card compares names: two names
// that fold alike name one entry. Bytes that are not UTF-8 stay as they are.
// This is the card's own fold, apart on purpose from proto::nameKey, the
// tool's (see emu/card_fold.cpp).
std::string foldName(const std::string& name);

// A directory of the host: its device and inode numbers.
struct DirId {
    uint64_t dev = 0;
    uint64_t ino = 0;
};

class CardService {
public:
    // Serves cardRoot; valid() tells whether it could be opened as a directory.
    explicit CardService(const std::string& cardRoot, const CardOptions& options = CardOptions());
    ~CardService();
    CardService(const CardService&) = delete;
    CardService& operator=(const CardService&) = delete;

    bool valid() const { return rootFd >= 0; }
    const std::string& root() const { return rootPath; }
    const CardOptions& options() const { return opts; }

    // Answers one request whose payload is the len bytes at payload; the
    // response frame (header and payload) replaces the contents of frame.
    void handle(const FtHeader& request, const uint8_t* payload, size_t len, std::vector<uint8_t>& frame);
    // The same for a whole frame in one buffer (header plus payload).
    void handleFrame(const uint8_t* data, size_t len, std::vector<uint8_t>& frame);
    // A response with a non-zero status and no payload, echoing opcode and
    // seq; code is one of the status table's, sent as the options say.
    void errorFrame(const FtHeader& request, uint32_t code, std::vector<uint8_t>& frame) const;
    // The header of an answer to request, numbered as the options say; the rest zero.
    FtHeader answerTo(const FtHeader& request) const;

    // Caps a listing page at this many payload bytes and entries (0: no cap
    // beyond the frame limit). A page always holds at least one entry.
    void setListPageLimit(size_t bytes, size_t entries = 0);

    // Whether a Read or Write may open its file's whole path in one confined
    // call where the host has one (true), or always walks its components
    // one at a time (false: what a host without that call does).
    void setWholePathOpens(bool on) { wholePathOpens = on; }

    // Forgets the cached directory (a new connection starts with a fresh walk).
    void dropCache();

    // The name of the operation that answers opcode, as its row in the
    // service's table has it; nullptr for an opcode no row answers.
    static const char* operationName(uint32_t opcode);

private:
    // One operation each (emu/card_ops.cpp, the listing emu/card_list.cpp):
    // the request's payload through r (its records are proto/ops.h), the
    // answer's arguments into answer and its payload appended to frame; the
    // status they end with.
    using Handler = uint32_t (CardService::*)(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer,
                                              std::vector<uint8_t>& frame);
    uint32_t doPing(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doList(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doStat(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doRead(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doWrite(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doMkdir(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doRemove(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doRename(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);
    uint32_t doStatFs(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);

    // The operations by opcode, each with its handler and its name, as
    // libfuse's fuse_ll_ops: row i answers opcode i, one row for each of
    // proto's kFtOps (checked where the table is, emu/card_ops.cpp).
    struct Operation {
        constexpr Operation(FtOp o, Handler h) : op(o), name(opName(o)), run(h) {}
        FtOp op;
        const char* name;
        Handler run;
    };
    static const Operation kOperations[];
    // Runs the row of a request whose frame handle() has checked; kProtocol
    // for an opcode no row answers.
    uint32_t dispatch(const FtHeader& rq, proto::ByteReader& r, FtHeader& answer, std::vector<uint8_t>& frame);

    // Where a request's path points on the card: its components, and the
    // folder that holds the last one (resolved through the cache).
    struct Located {
        std::vector<std::string> parts;
        int dir = -1;
        const std::string& leaf() const { return parts.back(); }
    };
    // What a request does with its path: only looks at what is there, or
    // may make the entry (and so holds a new name to the card's rules).
    enum class PathUse { Looks, Makes };

    // The confined walk and its cache (emu/card_walk.cpp): every path of a
    // request reaches the host through these.
    //
    // Resolves the folder of the last of at.parts; the root has none, and
    // gets atRoot (with no folder). With makeParents, missing folders on the
    // way are made.
    uint32_t locate(uint32_t atRoot, Located& at, bool makeParents = false);
    // Splits a request's path, takes it as use says (pathForLooking,
    // pathForMaking), then locates it.
    uint32_t resolve(const std::string& raw, uint32_t atRoot, Located& at, PathUse use = PathUse::Looks,
                     bool makeParents = false);
    // The directory named by the first count components, opened by the
    // component walk or taken from the cache; the fd belongs to the service
    // and stays valid until the next call or dropCache().
    uint32_t cachedDir(const std::vector<std::string>& parts, size_t count, int& fd, bool makeMissing = false);
    // Whether the cached directory is still the one its path names from the
    // root, with no symbolic link on the way.
    bool cacheHolds();
    // Replaces each component of parts by the stored name of the entry it
    // names without regard to case, as far as the entries exist; found is set
    // to how many leading components exist. Only for a FAT card.
    void foldPath(std::vector<std::string>& parts, size_t& found);
    // The path of a request that may make entries, as it reaches the card:
    // folded, and each component from the first that does not exist on held
    // to the FAT name rules (on a FAT card; elsewhere nothing happens).
    uint32_t pathForMaking(std::vector<std::string>& parts);
    // The path of a request that only looks: folded on a FAT card.
    void pathForLooking(std::vector<std::string>& parts);

    std::string rootPath;
    int rootFd = -1;
    CardOptions opts;
    // Names of the directory being listed, kept between its pages so that a
    // long listing is read from the host once rather than once per page.
    std::string listPath;
    uint64_t listNext = 0;
    std::vector<std::string> listNames;
    // The last directory a request resolved, so that the requests of one file
    // (its Stats, its Reads or Writes) walk down from the root once. The host
    // may move, rename or replace any directory on the way meanwhile, and the
    // open directory would follow a move out of the card: it is used only
    // while every step of its path still names the directory it named then.
    std::vector<std::string> dirParts;
    std::vector<DirId> dirIds;  // of each step of dirParts
    std::string dirPath;        // dirParts joined by '/', for the checks
    int dirFd = -1;
    // The entry of that directory (or of the root) last found to be a regular
    // file, so that a Read right after its Stat need not look before opening.
    int leafDir = -1;
    std::string leafName;
    bool wholePathOpens = true;
};

}  // namespace emu

}  // namespace tovira
