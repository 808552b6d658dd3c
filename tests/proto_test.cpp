// The records as bytes: each encoder against the bytes both ends must agree
// on, and each decoder against input that stops short.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/bytes.h"
#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/records.h"

using namespace tovira;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Proto, EncodersGiveTheWireBytes) {
    FtHeader h;
    h.opcode = uint32_t(FtOp::Read);
    h.seq = 0x01020304;
    h.status = 5;
    h.arg0 = 0x1122334455667788ull;
    h.arg1 = 0x80000;
    h.payloadLen = 9;
    Bytes header(proto::kHeaderSize);
    h.encode(header.data());

    proto::HandshakeRequest rq;
    rq.flag1 = true;
    rq.value = 7;
    Bytes request(proto::HandshakeRequest::kSize);
    rq.encode(request.data());

    Bytes entry;
    ASSERT_TRUE(proto::appendEntry(entry, kFtTypeFile, 0x0102, "ab"));
    FtStatReply st;
    st.type = kFtTypeDir;
    st.size = 0x0A0B;
    Bytes stat;
    st.append(stat);
    FtStatFsReply fs;
    fs.total = 2;
    fs.free = 1;
    Bytes statFs;
    fs.append(statFs);

    const struct {
        const char* name;
        Bytes got;
        Bytes want;
    } cases[] = {
        {"header",
         header,
         {'T', 'V', 'R', 'F', 3, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0, 0x88, 0x77, 0x66, 0x55,
          0x44, 0x33, 0x22, 0x11, 0, 0, 8, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}},
        {"empty path", proto::packPath(""), {0, 0}},
        {"path", proto::packPath("/switch"), {7, 0, '/', 's', 'w', 'i', 't', 'c', 'h'}},
        {"path over 65535 bytes", proto::packPath(std::string(0x10000, 'a')), {}},
        {"listing record", entry, {2, 2, 1, 0, 0, 0, 0, 0, 0, 2, 0, 'a', 'b'}},
        {"stat reply", stat, {1, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0}},
        {"statfs reply", statFs, {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"handshake request", request, {0x34, 0x12, 0xAA, 0xAA, 0x30, 0x31, 1, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    FtHeader back = FtHeader::decode(header.data());
    EXPECT_EQ(back.seq, h.seq);
    EXPECT_EQ(back.arg0, h.arg0);
    EXPECT_EQ(back.payloadLen, h.payloadLen);
    const uint8_t reply[proto::HandshakeReply::kSize] = {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(proto::HandshakeReply::decode(reply).code, 5u);
}

// A decoder given too few bytes takes nothing: the out-value keeps what it
// held, the reader stays failed, and nothing past the end is read.
TEST(Proto, DecodersStopAtTheEnd) {
    const Bytes record = {2, 9, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'a', 'b', 'c'};
    const struct {
        const char* name;
        size_t keep;  // bytes of record offered
        bool ok;
    } cases[] = {
        {"whole record", record.size(), true},
        {"name cut short", record.size() - 1, false},
        {"fixed part cut short", 10, false},
        {"nothing", 0, false},
    };
    for (const auto& c : cases) {
        const Bytes bytes(record.begin(), record.begin() + long(c.keep));
        proto::ByteReader r(bytes.data(), bytes.size());
        FtEntry e;
        e.name = "before";
        EXPECT_EQ(FtEntry::decode(r, e), c.ok) << c.name;
        EXPECT_EQ(e.name, c.ok ? "abc" : "before") << c.name;
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        uint8_t b = 0x55;
        EXPECT_EQ(r.u8(b), false) << c.name;  // whole record taken, or failed for good
        EXPECT_EQ(b, 0x55) << c.name;
    }

    for (size_t n = 0; n < 9; ++n) {
        const Bytes bytes(n, 0xEE);
        proto::ByteReader r(bytes);
        FtStatReply st;
        EXPECT_FALSE(FtStatReply::decode(r, st)) << n;
        EXPECT_EQ(st.size, 0u) << n;
    }
    const Bytes lying = {5, 0, 'a', 'b'};  // a packed path whose length runs past the payload
    proto::ByteReader r(lying);
    std::string path = "before";
    EXPECT_FALSE(proto::takePath(r, path));
    EXPECT_EQ(path, "before");

    uint8_t out[3] = {0, 0, 0};
    proto::ByteWriter w(out, sizeof out);
    w.u16(0x0102).u16(0x0304).u8(9);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{2, 1, 0})) << "a field that does not fit is not written, nor any after it";
}

}  // namespace
