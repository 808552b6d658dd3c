// Client side of the file-transfer protocol on the link's file channel.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/frame.h"
#include "proto/ops.h"
#include "proto/records.h"
#include "client/result.h"

namespace tovira {

class Link;

// Called after every chunk that moved bytes, with done already past the chunk
// and total the file's size. Never before the first chunk, never for 0 bytes.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// The client. It never opens, closes or greets the link: the owner keeps the
// link open and alive for as long as the client is used. Every operation
// returns its Result, true on success, with the reason of a failure in it;
// the most recent failure also stays for lastError() and the other last*()
// getters, for programs that read it there. Exchanges are serialised under
// an internal mutex, so several threads may share one client (the mount
// does); multi-exchange operations lock once per exchange. The cancellation
// flag is the caller's (the tool raises it at Ctrl-C).
class FileClient {
public:
    explicit FileClient(Link* link);
    FileClient(const FileClient&) = delete;
    FileClient& operator=(const FileClient&) = delete;

    // One exchange: the request frame out, then response frames until the
    // one whose seq and opcode are the request's; answers to other requests
    // (late ones, left by a timed-out exchange or an earlier client) are read
    // whole and dropped. Sequence numbers start at an unpredictable value,
    // not at 1, so that an earlier client's answer cannot match either.
    // A console need not number its answers: how an answer that carries no
    // number is told from another request's is written where it is done
    // (takeAnswer, client/exchange.cpp). On success response holds the response payload and outArg0/outArg1
    // (when not null) the response's arg0/arg1; on failure all keep their
    // previous contents.
    Result request(uint32_t opcode, uint64_t arg0, uint64_t arg1, const std::vector<uint8_t>& payload,
                   std::vector<uint8_t>& response, uint64_t* outArg0 = nullptr, uint64_t* outArg1 = nullptr);
    Result request(FtOp op, uint64_t arg0, uint64_t arg1, const std::vector<uint8_t>& payload,
                   std::vector<uint8_t>& response, uint64_t* outArg0 = nullptr, uint64_t* outArg1 = nullptr) {
        return request(static_cast<uint32_t>(op), arg0, arg1, payload, response, outArg0, outArg1);
    }

    // Whether the service answers: one Ping exchange.
    Result ping();
    Result stat(const std::string& path, uint8_t& type, uint64_t& size);
    Result statFs(const std::string& path, uint64_t& total, uint64_t& free);
    Result mkdir(const std::string& path);
    Result remove(const std::string& path, bool recursive);
    Result rename(const std::string& from, const std::string& to);

    // All pages of a remote directory, in the order the device sent them.
    Result list(const std::string& path, std::vector<FtEntry>& entries);
    // What the caller of readFile knows of the local path beforehand.
    enum class LocalPath {
        Unknown,  // looked at first: a directory is refused, a device or pipe written in place, a link followed
        Absent,   // nothing may stand there (the caller has just made its folder): not looked at, and the
                  // finished file never replaces one that stands there by then (EEXIST)
    };
    // Remote file to local file. The local target is replaced only once the
    // whole file has arrived; on failure nothing is left behind (but a kept
    // part, see Resume) and a file that stood at the target is untouched.
    Result readFile(const std::string& remote, const std::string& local, ProgressFn progress,
                  LocalPath known = LocalPath::Unknown);
    // readFile without its Stat, for a file that a listing (or the caller's
    // own Stat) has just shown with this size. The size is only a hint: the
    // Reads decide where the file ends, so one that grew or shrank since
    // arrives as it is now. A file of up to one frame costs one Read.
    Result readFileOfSize(const std::string& remote, uint64_t size, const std::string& local, ProgressFn progress,
                        LocalPath known = LocalPath::Unknown);
    // readFileOfSize to the file name in the folder open as dirFd, which
    // stays open until it returns: for a tree whose paths grow past what
    // the host takes whole (PATH_MAX). The temporary file is made there too.
    Result readFileAt(const std::string& remote, uint64_t size, int dirFd, const std::string& name,
                    ProgressFn progress, LocalPath known = LocalPath::Unknown);

    // The bytes of one Read, left in the receive buffer they arrived in.
    struct ReadChunk {
        std::unique_ptr<uint8_t[]> buf;  // handed back to the next readAt, it is used again
        const uint8_t* data = nullptr;   // size bytes within buf
        size_t size = 0;
    };
    // One Read of up to want (at most a frame's payload) bytes of remote at
    // offset, with no copy of them: for callers that keep chunks of a file
    // (a file system's read-ahead). size 0 means the end of the file.
    Result readAt(const std::string& remote, uint64_t offset, uint64_t want, ReadChunk& out);

    // One Write's payload built where it crosses: the packed path in front,
    // the data behind it, so that a caller gathering bytes (a file system's
    // write buffer) puts them straight into the frame that carries them.
    class WriteFrame {
    public:
        // Empty, for data of path from offset on.
        void begin(const std::string& path, uint64_t offset);
        const std::string& path() const { return rq.path; }
        uint64_t offset() const { return rq.offset; }
        uint64_t end() const { return rq.offset + size(); }
        // Data bytes held, and the most one Write to this path carries.
        size_t size() const { return payload.size() - rq.dataOffset(); }
        size_t room() const { return writeRoom(rq.path); }
        uint8_t* data() { return payload.data() + rq.dataOffset(); }
        const uint8_t* data() const { return payload.data() + rq.dataOffset(); }
        // Appends up to n bytes, as many as the frame has room for; how many.
        size_t append(const uint8_t* bytes, size_t n);
        // Keeps only the first n data bytes.
        void cut(size_t n);

    private:
        friend class FileClient;
        FtWriteRequest rq;
        std::vector<uint8_t> payload;
    };
    // Data bytes one Write to path carries beside the path (0: none fit).
    static size_t writeRoom(const std::string& path);
    // One Write exchange of the frame's data.
    Result write(WriteFrame& frame);
    // One Write of len bytes (at most writeRoom(path)) at offset.
    Result writeAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t len);

    // What the caller of writeFile knows of the remote path beforehand.
    enum class RemotePath {
        Unknown,  // a file may stand there: it is replaced only by a complete new one
        Absent,   // a listing or Stat has just shown nothing there, or its folder was just made
    };
    // Local file to remote path (local first). A file that stands at the
    // remote path is replaced only once the new one is complete: the data
    // goes to a hidden temporary name in the same folder, which is then
    // renamed over it. After a failure the temporary file is removed when
    // the link still allows it (a kept part stays, see Resume), and the old
    // file stays as it was. Only a file that fits one Write and is known to
    // be new goes straight to its name.
    Result writeFile(const std::string& local, const std::string& remote, ProgressFn progress,
                   RemotePath known = RemotePath::Unknown);
    // writeFile of the file name in the folder open as dirFd.
    Result writeFileAt(int dirFd, const std::string& name, const std::string& remote, ProgressFn progress,
                     RemotePath known = RemotePath::Unknown);

    // What becomes of a large transfer that the link cuts short. With keep,
    // a file of at least from bytes keeps what crossed under a kept part's
    // name (keptNameFor) beside its target, locally for a download and on
    // the card for an upload, and the next transfer of the same file to the
    // same target goes on from it. Off by default: only the tool's own
    // commands continue, never a mount nor an embedding program. Kept parts
    // no transfer continues are swept once older than keepFor, or at once
    // with dropKept.
    struct Resume {
        bool keep = false;
        bool dropKept = false;
        uint64_t from = 16ull << 20;
        int64_t keepFor = 7 * 24 * 3600;  // seconds
    };
    void setResume(const Resume& settings);
    Resume resumeSettings() const;
    // Of the most recent readFile*/writeFile* call: the offset it went on
    // from (0 when it started at the beginning), and the bytes it kept after
    // a cut (0 when it kept nothing).
    uint64_t lastContinuedFrom() const;
    uint64_t lastKeptBytes() const;
    // Whether a kept part made at made (seconds since the epoch) is to be
    // swept: past the settings' time, or at once with dropKept.
    bool keptPartExpired(int64_t made) const;
    // True for a kept part's name (isTempName() takes it too) that belongs
    // to the file name in the same folder.
    static bool isKeptPartOf(const std::string& leaf, const std::string& name);

    // Removes the local temporary files of every download under way in this
    // process. Safe in a signal handler, for one that is about to end the
    // process (a second Ctrl-C): nothing else would remove them then.
    static void removeTempFilesNow();

    // A hidden name beside remote for an entry on its way between two
    // spellings of one name (two Renames): "/dir/.name.tovira-mv-" and six
    // random letters or digits. isTempName() never takes it, so a cut
    // between the two Renames leaves the entry there for the user, never
    // for a sweep.
    static std::string renameNameFor(const std::string& remote);
    // True only for a name that tempNameFor gives, check included: a user's
    // own ".game.tovira-slot01" is not one, and the sweep never touches it.
    static bool isTempName(const std::string& name);
    // The name of a kept part of remote: "/dir/.name.tovira-r", the
    // identity of the source it belongs to (ten letters or digits), the time
    // it was made (six) and a check over the name and those (six), so that
    // only a transfer of the same source continues it and a sweep can tell
    // its age. Where that name would pass 255 bytes the name part goes, as
    // for tempNameFor.
    static std::string keptNameFor(const std::string& remote, uint64_t identity, int64_t made);
    // Reads a kept part's leaf: the name it belongs to ("" where it was too
    // long to carry), the identity and the time. False for any other name.
    // An identity for keptNameFor: a hash of the text and the numbers that
    // tell one source (and target) from another, as the name carries it.
    static uint64_t keptIdentity(const std::string& text, std::initializer_list<uint64_t> numbers);
    static bool readKeptName(const std::string& leaf, std::string& name, uint64_t& identity, int64_t& made);
    // Removes the temporary files of earlier uploads that entries (a listing
    // of dir) shows, such as one left when the cable was pulled mid-upload;
    // those of uploads this client is running are kept. Best effort: a
    // failed removal is not reported, and a broken link ends the sweep.
    void removeStaleTemps(const std::string& dir, const std::vector<FtEntry>& entries);

    // True when the most recent failure was the device refusing a request
    // (a whole answer with a non-zero status): the link still works.
    bool lastFailureWasRefusal() const;
    // The status that refusal carried; 0 when the most recent failure was
    // no refusal.
    uint32_t lastRefusalStatus() const;
    // The host's errno when the most recent failure was one of the host's
    // (a local file that could not be opened, created, read or written; a
    // download whose target was to be absent and was not: EEXIST); 0 when
    // it was not.
    int lastLocalError() const;

    // A fresh hidden name beside remote, of the kind writeFile writes its
    // data to and isTempName() knows, for callers that write a file through
    // their own Writes and then place it with placeOver(); downloads name
    // their local temporary files the same way. "/dir/name" gives
    // "/dir/.name.tovira-" and twelve letters or digits: six random and six
    // a check over the name and those six. Where that name would pass 255
    // bytes it is "/dir/.tovira-" and the twelve (a check over "").
    static std::string tempNameFor(const std::string& remote);
    // Renames the complete temporary file over remote, removing an old file
    // first where the device refuses to rename onto it. A failure leaves no
    // temporary file behind where the link allows its removal.
    Result placeOver(const std::string& temp, const std::string& remote);

    // The text of the most recent failure (a copy: other threads may fail meanwhile).
    std::string lastError() const;

    // The flag belongs to the embedding program; the client only reads it,
    // before every page and every chunk. Null means never cancelled.
    void setCancelFlag(const std::atomic<bool>* flag) { cancelFlag.store(flag); }
    // Whether the flag set above is raised: callers that walk many
    // operations (a tree transfer) look at it between them.
    bool cancelled() const;

private:
    // An answer left where it arrived: the receive buffer of its exchange,
    // the payload behind the header.
    struct Reply {
        std::unique_ptr<uint8_t[]> buf;
        FtHeader header;
        const uint8_t* payload() const { return buf.get() + proto::kHeaderSize; }
    };
    // request() without the copy of the payload out of the receive buffer,
    // for the callers that only pass the bytes on. args gives the opcode and
    // the arguments; the rest of the header is the exchange's.
    Result exchange(const FtHeader& args, const std::vector<uint8_t>& payload, Reply& reply);
    // The exchange's three steps, under the mutex: the request out (buf, a
    // frame's room, holds it where it fits one transfer); reading until the
    // answer to out is at the start of buf, answers to other requests
    // dropped; and the answer's status.
    Result send(const FtHeader& out, const std::vector<uint8_t>& payload, uint8_t* buf);
    Result takeAnswer(const FtHeader& out, uint8_t* buf, FtHeader& in);
    Result checkStatus(const FtHeader& in);
    // Reads until buf holds one whole frame at its start (received counts the
    // bytes in buf, which may already hold some, and may end past the frame).
    // slipped, when given, is set for bytes that begin no frame.
    Result readFrame(uint8_t* buf, size_t& received, FtHeader& in, bool* slipped = nullptr);
    // The first exchange over a link that left reading the channel quiet to
    // this client (client/exchange.cpp).
    Result firstExchange(FtHeader& out, const std::vector<uint8_t>& payload, uint8_t* buf, FtHeader& in,
                         bool& answered);

    static Result fail(std::string text) { return Result::failed(std::move(text)); }
    // fail() for an answer with a non-zero status.
    static Result refuse(std::string text, uint32_t status) { return Result::refused(std::move(text), status); }
    // fail() for a failure of the host's, with its errno.
    static Result failLocal(std::string text, int err) { return Result::local(std::move(text), err != 0 ? err : EIO); }
    // Keeps a failure for lastError() and the other last*() getters (for
    // embedders); hands the result on.
    Result note(Result result);

    // The loops of readFile and readFileOfSize; with sizeIsHint the Reads
    // may run past total or end before it.
    Result readInto(const std::string& remote, uint64_t total, bool sizeIsHint, int dirFd, const std::string& local,
                  const ProgressFn& progress, LocalPath known);
    // Sends total bytes of fd as the Writes of the remote path, whose length
    // the caller has checked. After a failure, localFault tells one that
    // left the link as it was, and sent whether any Write went out.
    // Starts at offset from (the file is read from there), and tells in
    // reached the bytes the device has confirmed.
    Result sendChunks(int fd, uint64_t total, const std::string& path, const ProgressFn& progress,
                    bool& localFault, bool& sent, uint64_t from, uint64_t& reached);
    // The kept part that an upload of a file with this identity to remote
    // goes on from, found in the listing of its folder, and the offset to
    // send from; kept parts of remote that are not its are removed, and so
    // are those of any name past their time. Empty when there is none.
    std::string findKeptPart(const std::string& remote, uint64_t identity, uint64_t total,
                             const std::vector<FtEntry>& entries, uint64_t& from);
    void noteTransfer(uint64_t continuedFrom, uint64_t kept);
    // Removes a file of a failed upload, keeping the failure's reason.
    void discard(const std::string& path);
    // False (and "路径过长") for a path the packed path's length cannot hold
    // (more than 65535 bytes): the operations refuse it before sending.
    Result pathFits(const std::string& path);
    // A request record (proto/ops.h) encoded into payload and exchanged:
    // false, with "路径过长", when a path does not fit.
    template <class Request>
    Result ask(const Request& rq, std::vector<uint8_t>& payload, Reply& reply);
    // The reply record of a successful exchange; false, with malformed,
    // when its payload is of another shape.
    template <class Answer>
    Result parse(const Reply& reply, Answer& answer, const char* malformed = "响应过短");
    // ask() and parse() for an operation of one exchange.
    template <class Request, class Answer>
    Result call(const Request& rq, Answer& answer);

    static uint32_t startingSeq();
    // True when answer is the seq of a request this client sent before current.
    bool isEarlierSeq(uint32_t answer, uint32_t current) const;

    Link* link;
    uint32_t seq;  // the number of the last request sent
    uint32_t firstSeq;  // the number of the client's first request
    // Whether the console's answers carry their request's opcode and seq:
    // learnt from the answers, since nothing obliges a console to.
    enum class Numbering { Unknown, Echoed, Unnumbered };
    Numbering numbering = Numbering::Unknown;  // guarded by mutex
    // Whether an answer to another request may still arrive: the link found
    // leftovers at open, or an exchange of this client gave up or dropped a
    // stray since the channel was last found quiet. Guarded by mutex.
    bool strayMayCome = true;
    bool strayChecked = false;  // whether strayMayCome has asked the link yet
    // The link left reading away an earlier run's leftovers to this client,
    // which has not yet done so (firstExchange). Guarded by mutex.
    bool quietOwed = false;
    // Whether this console has answered with a seq of its own, neither the
    // request's nor 0: then such a seq no longer marks another request's answer.
    bool seqsOfItsOwn = false;  // guarded by mutex
    std::string errorText;
    bool errorRefused = false;  // guarded by errorMutex, like errorText
    uint32_t errorStatus = 0;   // the refusal's status; guarded by errorMutex
    int errorLocal = 0;         // the host's errno; guarded by errorMutex
    std::vector<std::string> ownTemps;  // temporary files of uploads under way; guarded by tempsMutex
    std::atomic<const std::atomic<bool>*> cancelFlag{nullptr};
    std::mutex mutex;               // serialises exchanges
    // Guards the last failure (errorText and the three beside it).
    mutable std::mutex errorMutex;
    std::mutex tempsMutex;  // guards ownTemps
    Resume resume;          // guarded by errorMutex
    uint64_t continuedFrom = 0;  // of the last transfer; guarded by errorMutex
    uint64_t keptBytes = 0;      // of the last transfer; guarded by errorMutex
};

template <class Request>
Result FileClient::ask(const Request& rq, std::vector<uint8_t>& payload, Reply& reply) {
    FtHeader args;
    if (!rq.encode(args, payload)) return fail("路径过长");
    return exchange(args, payload, reply);
}

template <class Answer>
Result FileClient::parse(const Reply& reply, Answer& answer, const char* malformed) {
    proto::ByteReader r(reply.payload(), reply.header.payloadLen);
    if (Answer::decode(reply.header, r, answer)) return Result();
    return fail(malformed);
}

template <class Request, class Answer>
Result FileClient::call(const Request& rq, Answer& answer) {
    std::vector<uint8_t> payload;
    Reply reply;
    Result r = ask(rq, payload, reply);
    return r ? parse(reply, answer) : r;
}

}  // namespace tovira
