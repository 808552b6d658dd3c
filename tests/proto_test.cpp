// The records as bytes: each encoder against the bytes both ends must agree
// on, and each decoder against input that stops short. The opcode table has
// proto_ops_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "proto/bytes.h"
#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/ops.h"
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
    FtHeader args;
    st.encode(args, stat);
    FtStatFsReply fs;
    fs.total = 2;
    fs.free = 1;
    Bytes statFs;
    fs.encode(args, statFs);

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
        EXPECT_FALSE(FtStatReply::decode(FtHeader(), r, st)) << n;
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

// Each request record against the frame both ends must agree on: opcode,
// arguments and payload, and back through its decoder to the same fields.
TEST(Proto, RequestRecordsGiveTheWireBytes) {
    struct Encoded {
        FtHeader h;
        Bytes payload;
        bool ok = false;
    };
    auto encode = [](const auto& rq) {
        Encoded e;
        e.payload = {0xEE};  // what out held before: replaced
        e.ok = rq.encode(e.h, e.payload);
        return e;
    };
    FtListRequest list;
    list.path = "/d";
    list.cursor = 0x0102030405060708ull;
    FtReadRequest read;
    read.path = "/f";
    read.offset = 7;
    read.want = 0x80000;
    FtWriteRequest write;
    write.path = "/f";
    write.offset = 9;
    const uint8_t data[] = {'x', 'y', 'z'};
    write.data = data;
    write.length = 3;
    FtRemoveRequest remove;
    remove.path = "/r";
    remove.recursive = true;
    FtRenameRequest rename;
    rename.from = "/a";
    rename.to = "/bc";
    FtStatFsRequest statFs;
    statFs.path = "/";

    const struct {
        const char* name;
        Encoded got;
        FtOp op;
        uint64_t arg0, arg1;
        Bytes payload;
    } cases[] = {
        {"ping", encode(FtPingRequest()), FtOp::Ping, 0, 0, {}},
        {"list: the cursor in arg0", encode(list), FtOp::List, 0x0102030405060708ull, 0, {2, 0, '/', 'd'}},
        {"read: offset and length wanted", encode(read), FtOp::Read, 7, 0x80000, {2, 0, '/', 'f'}},
        {"write: the path, then the data", encode(write), FtOp::Write, 9, 3, {2, 0, '/', 'f', 'x', 'y', 'z'}},
        {"remove, recursive", encode(remove), FtOp::Remove, 1, 0, {2, 0, '/', 'r'}},
        {"rename: both paths, one after the other", encode(rename), FtOp::Rename, 0, 0,
         {2, 0, '/', 'a', 3, 0, '/', 'b', 'c'}},
        {"statfs", encode(statFs), FtOp::StatFs, 0, 0, {1, 0, '/'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.got.ok);
        EXPECT_EQ(c.got.h.opcode, uint32_t(c.op));
        EXPECT_EQ(c.got.h.arg0, c.arg0);
        EXPECT_EQ(c.got.h.arg1, c.arg1);
        EXPECT_EQ(c.got.payload, c.payload);
    }

    // Back through the decoders.
    proto::ByteReader lr(cases[1].got.payload);
    FtListRequest listBack;
    ASSERT_TRUE(FtListRequest::decode(cases[1].got.h, lr, listBack));
    EXPECT_EQ(listBack.path, "/d");
    EXPECT_EQ(listBack.cursor, list.cursor);
    proto::ByteReader wr(cases[3].got.payload);
    FtWriteRequest writeBack;
    ASSERT_TRUE(FtWriteRequest::decode(cases[3].got.h, wr, writeBack));
    EXPECT_EQ(writeBack.path, "/f");
    EXPECT_EQ(writeBack.offset, 9u);
    EXPECT_EQ(writeBack.length, writeBack.dataLen);
    EXPECT_EQ(Bytes(writeBack.data, writeBack.data + writeBack.dataLen), (Bytes{'x', 'y', 'z'}));
    proto::ByteReader rr(cases[5].got.payload);
    FtRenameRequest renameBack;
    ASSERT_TRUE(FtRenameRequest::decode(cases[5].got.h, rr, renameBack));
    EXPECT_EQ(renameBack.from, "/a");
    EXPECT_EQ(renameBack.to, "/bc");

    // A Write's data left null keeps what the payload holds behind the path,
    // the way an upload reads its file in before the path goes in front.
    Bytes inPlace = {0, 0, 0, 0, 'd', 'a'};
    FtWriteRequest chunk;
    chunk.path = "/f";
    chunk.length = 2;
    FtHeader h;
    ASSERT_TRUE(chunk.encode(h, inPlace));
    EXPECT_EQ(inPlace, (Bytes{2, 0, '/', 'f', 'd', 'a'}));

    // A path the length field cannot hold is refused, not cut.
    FtRenameRequest tooLong;
    tooLong.from = "/a";
    tooLong.to = std::string(0x10000, 'b');
    Bytes out;
    EXPECT_FALSE(tooLong.encode(h, out));
    EXPECT_TRUE(out.empty());
}

// Payloads of another shape are refused by the decoders, and a reply's
// fields are taken only as far as its payload bears them out.
TEST(Proto, DecodersRefuseOtherShapes) {
    auto decodes = [](auto record, const FtHeader& h, const Bytes& payload) {
        proto::ByteReader r(payload);
        return std::remove_reference_t<decltype(record)>::decode(h, r, record);
    };
    FtHeader h;
    const struct {
        const char* name;
        bool got;
        bool want;
    } cases[] = {
        {"one path, exactly", decodes(FtStatRequest(), h, {1, 0, '/'}), true},
        {"one path and a stray byte", decodes(FtMkdirRequest(), h, {1, 0, '/', 0}), false},
        {"a path cut short", decodes(FtReadRequest(), h, {5, 0, '/'}), false},
        {"no path at all", decodes(FtListRequest(), h, {}), false},
        {"rename with one path", decodes(FtRenameRequest(), h, {1, 0, '/'}), false},
        {"rename with a byte after both paths", decodes(FtRenameRequest(), h, {1, 0, 'a', 1, 0, 'b', 9}), false},
        {"write: path, no data", decodes(FtWriteRequest(), h, {1, 0, '/'}), true},
        {"write: no whole path", decodes(FtWriteRequest(), h, {1}), false},
        {"ping takes anything", decodes(FtPingRequest(), h, {1, 2, 3}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    FtHeader reply;
    reply.arg1 = 4;
    FtReadReply read;
    const Bytes three = {1, 2, 3};
    proto::ByteReader r3(three);
    EXPECT_FALSE(FtReadReply::decode(reply, r3, read)) << "arg1 beyond the payload";
    EXPECT_EQ(read.data, nullptr);
    reply.arg1 = 2;
    proto::ByteReader r2(three);
    ASSERT_TRUE(FtReadReply::decode(reply, r2, read));
    EXPECT_EQ(read.length, 2u);
    EXPECT_EQ(read.data, three.data());

    // A listing page: whole records taken, a truncated one ends it; arg0 is next.
    Bytes page;
    ASSERT_TRUE(proto::appendEntry(page, kFtTypeDir, 0, "a"));
    page.push_back(2);  // the start of a record that never comes
    FtHeader next;
    next.arg0 = 77;
    FtListReply entries;
    proto::ByteReader rp(page);
    ASSERT_TRUE(FtListReply::decode(next, rp, entries));
    ASSERT_EQ(entries.entries.size(), 1u);
    EXPECT_EQ(entries.entries[0].name, "a");
    EXPECT_EQ(entries.next, 77u);
}

}  // namespace
