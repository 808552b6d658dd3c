// Links the tests put between the client and the emulated console, or use in
// place of a device: one that passes everything on, one that also records
// the frames passing and prints them when the test fails, and one with no
// device behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/link.h"
#include "proto/frame.h"
#include "proto/records.h"

using namespace tovira;

namespace testutil {

// Passes every call to the inner link; tests override what they watch.
class ForwardingLink : public Link {
public:
    explicit ForwardingLink(Link& inner) : inner(inner) {}
    bool open() override { return inner.open(); }
    void close() override { inner.close(); }
    bool isOpen() const override { return inner.isOpen(); }
    bool handshake(bool flag1, bool flag2, unsigned char value, int timeoutMs) override {
        return inner.handshake(flag1, flag2, value, timeoutMs);
    }
    int streamReadSome(void* data, int len, unsigned int timeoutMs) override {
        return inner.streamReadSome(data, len, timeoutMs);
    }
    int fileReadSome(void* data, int len, unsigned int timeoutMs) override {
        return inner.fileReadSome(data, len, timeoutMs);
    }
    bool fileWrite(void const* data, int len, unsigned int timeoutMs) override {
        return inner.fileWrite(data, len, timeoutMs);
    }
    int fileTransferSize() const override { return inner.fileTransferSize(); }
    bool mayHoldStrayAnswers() const override { return inner.mayHoldStrayAnswers(); }
    void setQuietAtOpen(bool quiet) override { inner.setQuietAtOpen(quiet); }
    bool quietLeftToCaller() const override { return inner.quietLeftToCaller(); }
    bool readUntilQuiet() override { return inner.readUntilQuiet(); }
    bool supportsFileTransfer() const override { return inner.supportsFileTransfer(); }
    const char* lastError() const override { return inner.lastError(); }

protected:
    Link& inner;
};

// One frame that crossed the file channel, as far as it came.
struct SeenFrame {
    bool request = false;  // written by the client; otherwise read by it
    FtHeader header;
    std::vector<uint8_t> head;  // a request's first payload bytes, up to a packed path of the longest
    uint64_t call = 0;          // the fileWrite or fileReadSome call that completed the header, from 1
    uint64_t payloadCall = 0;   // the call that brought the payload's first byte (0: none)
    uint64_t firstRead = 0;     // of a request: the first fileReadSome call after it, from 1 (0: none)
    static constexpr size_t kKept = proto::packedPathSize(proto::kMaxPathLen);
    // A request's first packed path ("" when the payload holds none).
    std::string path() const;
    // One line: direction, opcode, seq, status, arguments, lengths, path.
    std::string describe() const;
};

// Splits the bytes of one direction into frames as the other end would:
// 40 header bytes, then payloadLen bytes, whatever the header says.
class FrameSplitter {
public:
    // Takes bytes; each header completed by them is added to out, and the
    // payload bytes that follow fill a request's head.
    void feed(const uint8_t* data, size_t len, bool request, uint64_t call, std::vector<SeenFrame>& out);

private:
    std::vector<uint8_t> header;
    uint64_t payloadLeft = 0;
    size_t currentIndex = 0;  // in out, of the frame whose payload is coming
};

// A ForwardingLink that records every frame in both directions. When the
// test fails while the link lives (having not failed before), its
// destructor prints the last frames, decoded.
class RecordingLink : public ForwardingLink {
public:
    explicit RecordingLink(Link& inner, size_t printLast = 60);
    ~RecordingLink() override;
    RecordingLink(const RecordingLink&) = delete;
    RecordingLink& operator=(const RecordingLink&) = delete;

    int fileReadSome(void* data, int len, unsigned int timeoutMs) override;
    bool fileWrite(void const* data, int len, unsigned int timeoutMs) override;

    // Every frame, in the order their headers were complete.
    const std::vector<SeenFrame>& frames() const { return log; }
    std::vector<SeenFrame> requests() const;
    // The last request whose header went out (null before the first).
    const SeenFrame* lastRequest() const { return lastSent == 0 ? nullptr : &log[lastSent - 1]; }
    // The last n frames, one line each.
    std::string describe(size_t n) const;

private:
    std::vector<SeenFrame> log;
    FrameSplitter out;
    FrameSplitter in;
    uint64_t writes = 0;
    uint64_t reads = 0;
    size_t lastSent = 0;  // index + 1 in log of the last request
    size_t printLast;
    bool failedBefore;
};

// A link with no device behind it: every operation fails, and each call is
// noted by name.
class OfflineLink : public Link {
public:
    explicit OfflineLink(std::string openError) : error(std::move(openError)) {}
    bool open() override;
    void close() override { calls.push_back("close"); }
    bool isOpen() const override { return false; }
    bool handshake(bool, bool, unsigned char, int) override;
    int streamReadSome(void*, int, unsigned int) override;
    int fileReadSome(void*, int, unsigned int) override;
    bool fileWrite(void const*, int, unsigned int) override;
    const char* lastError() const override { return error.c_str(); }

    std::vector<std::string> calls;

private:
    std::string error;
};

}  // namespace testutil
