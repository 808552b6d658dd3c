// The card service's face: requests in, answers out, each frame checked
// before its operation sees it (the operations: card_ops.cpp).
#include "emu/card_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovira {

namespace emu {
namespace {

using proto::kHeaderSize;
using proto::kMaxPayload;

}  // namespace

CardService::CardService(const std::string& cardRoot, const CardOptions& options)
    : rootPath(cardRoot), opts(options) {
    rootFd = ::open(cardRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

CardService::~CardService() {
    dropCache();
    if (rootFd >= 0) ::close(rootFd);
}

void CardService::setListPageLimit(size_t bytes, size_t entries) {
    opts.pageBytes = bytes;
    opts.pageEntries = entries;
}

FtHeader CardService::answerTo(const FtHeader& request) const {
    FtHeader h;
    if (opts.numbersAnswers) {
        h.opcode = request.opcode;
        h.seq = request.seq;
    }
    return h;
}

void CardService::errorFrame(const FtHeader& request, uint32_t code, std::vector<uint8_t>& frame) const {
    FtHeader h = answerTo(request);
    h.status = opts.wireStatus(code);
    frame.assign(kHeaderSize, 0);
    h.encode(frame.data());
}

void CardService::handleFrame(const uint8_t* data, size_t len, std::vector<uint8_t>& frame) {
    if (len < kHeaderSize) {
        errorFrame(FtHeader(), status::kProtocol, frame);
        return;
    }
    handle(FtHeader::decode(data), data + kHeaderSize, len - kHeaderSize, frame);
}

void CardService::handle(const FtHeader& rq, const uint8_t* payload, size_t len, std::vector<uint8_t>& frame) {
    if (rq.magic != proto::kFrameMagic || rq.payloadLen > kMaxPayload || rq.payloadLen != len) {
        errorFrame(rq, status::kProtocol, frame);
        return;
    }
    if (!valid()) {
        errorFrame(rq, status::kIo, frame);
        return;
    }
    // The payload, when there is one, is appended behind the header by the
    // operation itself, so file bytes are read straight into the frame. A
    // Read keeps what frame already holds: bytes it overwrites need no
    // zero-filling first (the header is encoded whole below).
    if (static_cast<FtOp>(rq.opcode) != FtOp::Read || frame.size() < kHeaderSize) frame.resize(kHeaderSize);
    proto::ByteReader r(payload, len);
    FtHeader h = answerTo(rq);
    const uint32_t rc = dispatch(rq, r, h, frame);
    if (rc != status::kOk) {
        errorFrame(rq, rc, frame);
        return;
    }
    h.payloadLen = uint32_t(frame.size() - kHeaderSize);
    h.encode(frame.data());
}

}  // namespace emu

}  // namespace tovira
