/*
 * Rebuilds requests from byte runs split at any point, answers each as soon as its last byte is
 * in, and queues the answers until a transport takes them. fileOut() passes its bytes to
 * Impl::feed(), which gathers a header, then its payload, and ends in answer(), or in refuse() and
 * then hunt() when the header is malformed. The stream side has its own input buffer and reply
 * queue, cut by byte count alone. Nothing here locks, so calls on one Device must not overlap.
 */
#include "emu/device.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "emu/card_service.h"
#include "proto/frame.h"
#include "proto/handshake.h"

namespace tovira {

namespace emu {

struct Device::Impl {
    Impl(const std::string& root, const CardOptions& options) : card(root, options) {}

    CardService card;

    // File channel input: the header being assembled, then its payload.
    uint8_t head[proto::kHeaderSize] = {};
    // Bytes of head filled so far; below the header size whenever feed() waits for more header
    // input.
    size_t headFill = 0;
    bool haveHeader = false;
    // Holds the current request only while haveHeader is set; after an answer the old values stay
    // until the next decode.
    FtHeader header;
    // Only a payload that arrives in pieces gathers here; one that lies whole in the caller's
    // buffer bypasses it.
    std::vector<uint8_t> body;
    // After a malformed header the device skips input up to the next frame
    // magic, so that the rest of a bad frame is not taken for new requests.
    bool hunting = false;
    // Kept between calls, so a magic split over two transfers is still found.
    size_t magicMatched = 0;

    std::deque<Response> responses;
    std::vector<uint8_t> spare;  // storage of a sent frame, for the next answer

    std::vector<uint8_t> streamIn;
    std::deque<std::vector<uint8_t>> streamReplies;
    uint32_t handshakeCode = 0;
    bool pingPong = false;

    // The answer of a ping-pong Read or Write: no file touched, a Read
    // answered with as many bytes as it asks for (whatever they hold).
    static void pingPongAnswer(const FtHeader& rq, const uint8_t* payload, size_t len, std::vector<uint8_t>& frame) {
        FtHeader h;
        h.opcode = rq.opcode;
        h.seq = rq.seq;
        FtReadRequest in;
        proto::ByteReader r(payload, len);
        if (static_cast<FtOp>(rq.opcode) == FtOp::Read && FtReadRequest::decode(rq, r, in)) {
            FtReadReply reply;
            // Capped so that a large want cannot ask for more payload than a frame may carry.
            reply.length = std::min<uint64_t>(in.want, proto::kMaxPayload);
            // When a recycled frame is already this long or longer, resize() writes no payload
            // bytes; only growth is zero-filled.
            frame.resize(proto::kHeaderSize + size_t(reply.length));
            reply.encode(h, frame);
        } else {
            // A Write, or a Read whose request does not decode, gets a header and no payload.
            frame.resize(proto::kHeaderSize);
        }
        h.payloadLen = uint32_t(frame.size() - proto::kHeaderSize);
        // Encoded last, once the payload length is known from the frame's final size.
        h.encode(frame.data());
    }

    // Requires a complete header in the header field. The payload need only stay valid during the
    // call, which ends with the input state ready for the next header.
    void answer(const uint8_t* payload, size_t len) {
        Response r;
        r.request = header;
        // Takes over the recycled storage and leaves spare empty, so one recycled frame serves one
        // answer.
        r.frame.swap(spare);
        const FtOp op = static_cast<FtOp>(header.opcode);
        if (pingPong && (op == FtOp::Read || op == FtOp::Write)) {
            pingPongAnswer(header, payload, len, r.frame);
        } else {
            card.handle(header, payload, len, r.frame);
        }
        responses.push_back(std::move(r));
        haveHeader = false;
        headFill = 0;
        body.clear();
    }

    // Queues a protocol error in the request's place in the response order, then starts skipping.
    // The header bytes already consumed are not searched for a magic; hunting begins with the byte
    // after them.
    void refuse() {
        Response r;
        r.request = header;
        card.errorFrame(header, status::kProtocol, r.frame);
        responses.push_back(std::move(r));
        haveHeader = false;
        headFill = 0;
        body.clear();
        hunting = true;
        magicMatched = 0;
    }

    // Consumes bytes while looking for the frame magic; true once found (the
    // magic then starts the next header).
    bool hunt(const uint8_t*& data, size_t& len) {
        while (len > 0) {
            uint8_t b = *data++;
            --len;
            if (b == proto::kFrameMagicBytes[magicMatched]) {
                if (++magicMatched == sizeof proto::kFrameMagicBytes) {
                    // The magic's bytes have been consumed from the input, so they are put back at
                    // the start of head and feed() gathers only the rest of the header.
                    std::memcpy(head, proto::kFrameMagicBytes, sizeof proto::kFrameMagicBytes);
                    headFill = sizeof proto::kFrameMagicBytes;
                    hunting = false;
                    return true;
                }
            } else {
                // The byte that breaks a partial match may itself be the first byte of the real
                // magic.
                magicMatched = b == proto::kFrameMagicBytes[0] ? 1 : 0;
            }
        }
        return false;
    }

    // Loops because one buffer may hold the end of one request, several whole ones and the start
    // of another. Returning early loses nothing: headFill, body and magicMatched carry the
    // progress to the next call.
    void feed(const uint8_t* data, size_t len) {
        while (len > 0) {
            if (hunting && !hunt(data, len)) return;
            if (!haveHeader) {
                size_t take = std::min(len, proto::kHeaderSize - headFill);
                std::memcpy(head + headFill, data, take);
                headFill += take;
                data += take;
                len -= take;
                if (headFill < proto::kHeaderSize) return;
                header = FtHeader::decode(head);
                // The length is checked before any payload is gathered, which bounds the reserve
                // below by kMaxPayload.
                if (header.magic != proto::kFrameMagic || header.payloadLen > proto::kMaxPayload) {
                    refuse();
                    continue;
                }
                haveHeader = true;
                // Answered here, since the loop ends when the input does and would otherwise leave
                // a request without payload waiting for more bytes.
                if (header.payloadLen == 0) {
                    answer(nullptr, 0);
                    continue;
                }
            }
            // Never zero here: empty payloads are answered above, and a full body is answered as
            // soon as it fills.
            size_t need = header.payloadLen - body.size();
            if (body.empty() && len >= need) {
                // The whole payload is in the caller's buffer: no copy.
                const uint8_t* payload = data;
                data += need;
                len -= need;
                answer(payload, need);
                continue;
            }
            size_t take = std::min(len, need);
            if (body.empty()) body.reserve(header.payloadLen);
            body.insert(body.end(), data, data + take);
            data += take;
            len -= take;
            if (body.size() == header.payloadLen) {
                // The local vector owns the bytes while answer() clears body, and frees the
                // storage on return instead of holding a large payload's memory between requests.
                std::vector<uint8_t> payload = std::move(body);
                body = std::vector<uint8_t>();
                answer(payload.data(), payload.size());
            }
        }
    }
};

Device::Device(const std::string& cardRoot) : Device(cardRoot, CardOptions()) {}

Device::Device(const std::string& cardRoot, const CardOptions& options)
    : impl(std::make_unique<Impl>(cardRoot, options)) {}

Device::~Device() = default;

bool Device::valid() const { return impl->card.valid(); }

const std::string& Device::cardRoot() const { return impl->card.root(); }

CardService& Device::card() { return impl->card; }

void Device::fileOut(const uint8_t* data, size_t len) {
    if (data && len > 0) impl->feed(data, len);
}

// With 12 of the 40 header bytes in, this gives 28; with 30 bytes of a 100-byte payload gathered,
// 70. It never reaches past the current request.
size_t Device::fileWanted() const {
    if (impl->hunting) return 0;
    if (!impl->haveHeader) return proto::kHeaderSize - impl->headFill;
    return impl->header.payloadLen - impl->body.size();
}

bool Device::takeResponse(std::vector<uint8_t>& frame) {
    Response r;
    if (!takeResponse(r)) return false;
    frame = std::move(r.frame);
    return true;
}

// Responses leave in the order their requests were completed or refused.
bool Device::takeResponse(Response& response) {
    if (impl->responses.empty()) return false;
    response = std::move(impl->responses.front());
    impl->responses.pop_front();
    return true;
}

// A frame with no more capacity than spare is left untouched with the caller.
void Device::recycle(std::vector<uint8_t>&& frame) {
    // The larger of the two stays: a Read answer fills what it finds.
    if (frame.capacity() > impl->spare.capacity()) impl->spare = std::move(frame);
}

// The ping-pong setting, the handshake code and the spare storage survive a reset; only
// per-connection state goes.
void Device::reset() {
    impl->headFill = 0;
    impl->haveHeader = false;
    impl->body.clear();
    impl->hunting = false;
    impl->magicMatched = 0;
    impl->responses.clear();
    impl->streamIn.clear();
    impl->streamReplies.clear();
    impl->card.dropCache();
}

void Device::setPingPong(bool on) { impl->pingPong = on; }

std::vector<uint8_t> Device::hello() {
    return std::vector<uint8_t>(std::begin(proto::kHello), std::end(proto::kHello));
}

// Requests are cut purely by count and may span calls: 40 bytes from an empty buffer queue two
// replies and leave 8 bytes waiting.
void Device::streamOut(const uint8_t* data, size_t len) {
    if (!data) return;
    for (size_t i = 0; i < len; ++i) {
        impl->streamIn.push_back(data[i]);
        if (impl->streamIn.size() == proto::HandshakeRequest::kSize) {
            proto::HandshakeReply answer;
            // Read when the request completes, so a later setHandshakeCode() does not change
            // replies already queued.
            answer.code = impl->handshakeCode;
            std::vector<uint8_t> reply(proto::HandshakeReply::kSize);
            answer.encode(reply.data());
            impl->streamReplies.push_back(std::move(reply));
            impl->streamIn.clear();
        }
    }
}

bool Device::takeStreamReply(std::vector<uint8_t>& reply) {
    if (impl->streamReplies.empty()) return false;
    reply = std::move(impl->streamReplies.front());
    impl->streamReplies.pop_front();
    return true;
}

void Device::setHandshakeCode(uint32_t code) { impl->handshakeCode = code; }

}  // namespace emu

}  // namespace tovira
