#include "support/scripted_link.h"

#include <algorithm>
#include <cstring>

namespace testutil {

void ScriptedLink::addBytes(std::vector<uint8_t> bytes) { steps.push_back({1, std::move(bytes)}); }
void ScriptedLink::addEmpty() { steps.push_back({0, {}}); }
void ScriptedLink::addFailure() { steps.push_back({-1, {}}); }

int ScriptedLink::fileReadSome(void* data, int len, unsigned int) {
    readCapacities.push_back(len);
    if (steps.empty()) return -1;
    Step& s = steps.front();
    if (s.result <= 0) {
        int r = s.result;
        steps.pop_front();
        return r;
    }
    size_t n = std::min(s.bytes.size(), size_t(len));
    std::memcpy(data, s.bytes.data(), n);
    if (n == s.bytes.size()) {
        steps.pop_front();
    } else {
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + std::ptrdiff_t(n));
    }
    return int(n);
}

bool ScriptedLink::fileWrite(void const* data, int len, unsigned int) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + len);
    if (failWriteAt != 0 && int(writes.size()) == failWriteAt) return false;
    bool complete = false;
    if (pendingPayload > 0) {
        requests.back().payload.assign(p, p + len);
        pendingPayload = 0;
        complete = true;
    } else if (len == int(proto::kHeaderSize)) {
        Request r;
        r.header = FtHeader::decode(p);
        requests.push_back(r);
        pendingPayload = r.header.payloadLen;
        complete = pendingPayload == 0;
    }
    if (complete && onRequest) onRequest(requests.size() - 1);
    if (complete && !autoAnswer.empty()) addBytes(autoAnswer);
    return true;
}

std::vector<uint8_t> responseHeader(uint32_t payloadLen, uint64_t arg0, uint64_t arg1, uint32_t status,
                                    uint32_t magic) {
    FtHeader h;
    h.magic = magic;
    h.opcode = 0xAB;  // the client does not compare these with its request
    h.seq = 0xCDEF;
    h.status = status;
    h.arg0 = arg0;
    h.arg1 = arg1;
    h.payloadLen = payloadLen;
    std::vector<uint8_t> out(proto::kHeaderSize);
    h.encode(out.data());
    return out;
}

std::vector<uint8_t> responseFrame(const std::vector<uint8_t>& payload, uint64_t arg0, uint64_t arg1,
                                   uint32_t status) {
    std::vector<uint8_t> out = responseHeader(uint32_t(payload.size()), arg0, arg1, status);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> patternBytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((offset + i) * 7 + ((offset + i) >> 11));
    return out;
}

}  // namespace testutil
