// The emulated console's endpoints: requests rebuilt from any split of bytes,
// one answer each, resynchronisation after a malformed header, and the
// stream channel's greeting and handshake reply.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "emu/card_service.h"
#include "emu/device.h"
#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/records.h"
#include "support/frames.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using testutil::Bytes;

// Builds one whole request, well formed unless told otherwise. The default payloadLen of
// 0xFFFFFFFF means "use the payload's real size", so that value itself can't be sent as a false
// length; the nearest a test can get is 0xFFFFFFFE.
Bytes frame(FtOp op, uint32_t seq, uint64_t arg0, uint64_t arg1, const Bytes& payload,
            uint32_t magic = proto::kFrameMagic, uint32_t payloadLen = 0xFFFFFFFF) {
    FtHeader h = testutil::requestHeader(op, seq, arg0, arg1, payload.size());
    h.magic = magic;
    if (payloadLen != 0xFFFFFFFF) h.payloadLen = payloadLen;
    return testutil::frameOf(h, payload);
}

// The file's data follows the packed path with nothing between, so a Write also has to state the
// data's length, which its callers pass as arg1.
Bytes writePayload(const std::string& path, const std::string& data) {
    return testutil::cat(testutil::packed(path), testutil::bytes(data));
}

// Empties the device's queue, so a second call sees only answers made since. Each frame taken must
// be exactly one header plus the payloadLen it announces; two answers run together or a stray tail
// would fail the size check.
std::vector<FtHeader> drain(emu::Device& dev) {
    std::vector<FtHeader> out;
    Bytes f;
    while (dev.takeResponse(f)) {
        EXPECT_GE(f.size(), proto::kHeaderSize);
        FtHeader h = FtHeader::decode(f.data());
        EXPECT_EQ(h.magic, proto::kFrameMagic);
        EXPECT_EQ(f.size(), proto::kHeaderSize + h.payloadLen);
        out.push_back(h);
    }
    return out;
}

// The last piece is whatever remains: 100 bytes in pieces of 40 go as 40, 40 and 20. A piece of 0
// would loop forever.
void feedInPieces(emu::Device& dev, const Bytes& all, size_t piece) {
    for (size_t at = 0; at < all.size(); at += piece) dev.fileOut(all.data() + at, std::min(piece, all.size() - at));
}

TEST(EmuDevice, RebuildsRequestsFromAnySplit) {
    // Longer than the largest fixed piece below, 32768, so the Write's payload has to be gathered
    // over several calls at every size but the last.
    std::string big(100000, 'q');
    Bytes stream = frame(FtOp::Stat, 1, 0, 0, proto::packPath("/"));
    for (const Bytes& f : {frame(FtOp::Write, 2, 0, big.size(), writePayload("/f", big)), frame(FtOp::Ping, 3, 0, 0, {}),
                           frame(FtOp::Read, 4, 99990, 100, proto::packPath("/f"))})
        stream.insert(stream.end(), f.begin(), f.end());

    // 39, 40 and 41 end a piece one byte before, at and one byte after the end of a 40-byte
    // header. The last size hands over all four requests in one call, which must still give four
    // answers.
    for (size_t piece : {size_t(1), size_t(7), size_t(39), size_t(40), size_t(41), size_t(32768), stream.size()}) {
        SCOPED_TRACE(piece);
        // A new card for each split, so the file read back can only come from this round's Write.
        testutil::TempDir card;
        emu::Device dev(card.path());
        ASSERT_TRUE(dev.valid());
        feedInPieces(dev, stream, piece);
        std::vector<FtHeader> got = drain(dev);
        ASSERT_EQ(got.size(), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].seq, i + 1);
            EXPECT_EQ(got[i].status, 0u);
        }
        EXPECT_EQ(got[1].opcode, uint32_t(FtOp::Write));
        // The Read asks for 100 bytes at 99990 of a 100000-byte file; arg1 of the answer counts
        // what was really read.
        EXPECT_EQ(got[3].arg1, 10u);  // the last ten bytes of the file
        EXPECT_EQ(testutil::readFile(card / "f"), big);
    }
}

// Holding back only the final byte shows that the device neither answers nor touches the card
// before a request is whole.
TEST(EmuDevice, AnswersOnlyCompleteRequests) {
    testutil::TempDir card;
    emu::Device dev(card.path());
    Bytes req = frame(FtOp::Mkdir, 1, 0, 0, proto::packPath("/d"));
    dev.fileOut(req.data(), req.size() - 1);
    EXPECT_TRUE(drain(dev).empty());
    EXPECT_FALSE(testutil::exists(card / "d"));
    dev.fileOut(req.data() + req.size() - 1, 1);
    EXPECT_EQ(drain(dev).size(), 1u);
    EXPECT_TRUE(testutil::exists(card / "d"));

    // A new connection drops what was half received.
    dev.fileOut(req.data(), 30);
    // Without the reset, the ping's first ten bytes would fill up the 40-byte header begun by the
    // 30 bytes above, and seq 9 would never be seen.
    dev.reset();
    Bytes ping = frame(FtOp::Ping, 9, 0, 0, {});
    dev.fileOut(ping.data(), ping.size());
    std::vector<FtHeader> got = drain(dev);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 9u);
    EXPECT_EQ(got[0].status, 0u);
}

TEST(EmuDevice, ResynchronisesAfterAMalformedHeader) {
    const Bytes good = frame(FtOp::Ping, 5, 0, 0, {});
    Bytes badPayload(300, 0xAB);
    badPayload[100] = 'T';  // a lone start of the magic inside the junk
    badPayload[101] = 'V';
    // Each junk must cost exactly one error answer, whatever its length. kMaxPayload + 1 is the
    // smallest length to refuse. 0xFFFFFFFE catches a 32-bit sum: 40 + 0xFFFFFFFE wraps to 38,
    // which would pass a check against a limit. The run of 'T' puts a false start of the magic
    // right before the ping's real one, so a failed match must look at the same byte again as a
    // possible start.
    struct Case {
        const char* name;
        Bytes junk;
    } cases[] = {
        {"wrong magic", frame(FtOp::Mkdir, 1, 0, 0, proto::packPath("/x"), 0x11223344)},
        {"wrong magic with payload", frame(FtOp::Write, 1, 0, 300, badPayload, 0x46525600)},
        {"payload over the limit", frame(FtOp::Write, 1, 0, 0, badPayload, proto::kFrameMagic, proto::kMaxPayload + 1)},
        {"payload length near 4 GiB", frame(FtOp::Read, 1, 0, 0, {}, proto::kFrameMagic, 0xFFFFFFFE)},
        {"plain junk", Bytes(64, 'T')},
    };
    for (const Case& c : cases) {
        // Junk arrives byte by byte, a header's length at a time, or all in one call.
        for (size_t piece : {size_t(1), size_t(40), size_t(100000)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            testutil::TempDir card;
            emu::Device dev(card.path());
            feedInPieces(dev, c.junk, piece);
            feedInPieces(dev, good, piece);
            std::vector<FtHeader> got = drain(dev);
            // One error for the whole junk, then the ping. An error for each skipped byte or piece
            // would make the count depend on the split.
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].status, emu::status::kProtocol);
            EXPECT_EQ(got[0].payloadLen, 0u);
            EXPECT_EQ(got[1].seq, 5u);
            EXPECT_EQ(got[1].status, 0u);
            // The junk includes a Mkdir and a Write, and neither may have been carried out.
            EXPECT_TRUE(testutil::listTree(card.path()).empty());
        }
    }
}

// What the device still lacks of the request it rebuilds: a transport sizes
// its reads by it, so a wrong count makes a read wait for the answer's bytes.
TEST(EmuDevice, TellsWhatTheCurrentRequestLacks) {
    testutil::TempDir card;
    emu::Device dev(card.path());
    const Bytes req = frame(FtOp::Write, 1, 0, 3, writePayload("/f", "abc"));  // 40 + 4 + 3 bytes
    // The count first runs down to the end of the header, and only then can the payload's length
    // be known: after 39 bytes 1 is lacking, after 40 it is the payload's 4 + 3 = 7. After all 47
    // bytes it is 40 again, the next request's header.
    struct Step {
        size_t feed;   // bytes of req fed next
        size_t lacks;  // what the device then lacks
    } steps[] = {{0, 40}, {1, 39}, {38, 1}, {1, 7}, {4, 3}, {2, 1}, {1, 40}};
    size_t at = 0;
    for (const Step& s : steps) {
        dev.fileOut(req.data() + at, s.feed);
        at += s.feed;
        EXPECT_EQ(dev.fileWanted(), s.lacks) << "after " << at << " bytes";
    }
    EXPECT_EQ(drain(dev).size(), 1u);

    // Skipping after a malformed header, nothing is known until the magic.
    const Bytes bad = frame(FtOp::Ping, 2, 0, 0, {}, 0x11223344);
    dev.fileOut(bad.data(), bad.size());
    EXPECT_EQ(dev.fileWanted(), 0u);
    const Bytes ping = frame(FtOp::Ping, 3, 0, 0, {});
    dev.fileOut(ping.data(), 4);
    // The four bytes of the magic that end the skipping already count as part of the new header:
    // 40 - 4 = 36.
    EXPECT_EQ(dev.fileWanted(), 36u);
    dev.fileOut(ping.data() + 4, ping.size() - 4);
    EXPECT_EQ(dev.fileWanted(), 40u);
    // The malformed header's error and the ping's answer.
    EXPECT_EQ(drain(dev).size(), 2u);
}

// Thousands of half-sensible requests (paths built from "..", links, NUL
// bytes, lengths that lie; random opcodes, offsets and splits) must each be
// answered with a well-formed frame and never touch the folder beside the card.
TEST(EmuDevice, SurvivesHostileInput) {
    testutil::TempDir base;
    // The outside folder is the card's sibling, so a ".." too many or either of the links made
    // below would lead into it.
    std::string card = base / "card", outside = base / "outside";
    testutil::makeDir(card);
    testutil::makeDir(outside);
    testutil::writeFile(outside + "/secret", "secret");
    testutil::makeDir(card + "/d");
    testutil::writeFile(card + "/d/f", "data");
    testutil::makeLink(outside, card + "/out");
    testutil::makeLink(outside + "/secret", card + "/d/s");
    const std::vector<std::string> before = testutil::listTree(outside);

    // The fixed seed repeats the same requests on each run of a build, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20240601);
    auto pick = [&](uint64_t n) { return rng() % n; };
    const char* parts[] = {"d", "f", "s", "out", "..", ".", "", "secret", "new"};
    std::string longPart(300, 'n');
    auto path = [&]() {
        std::string p = pick(4) ? "/" : "";
        for (uint64_t i = 0, n = pick(5); i < n; ++i) {
            // 0 to 8 choose from parts, 9 gives the 300-character name and 10 a name with a NUL
            // inside, whose explicit length of 3 keeps it from being cut to "x".
            uint64_t k = pick(11);
            p += k == 9 ? longPart : k == 10 ? std::string("x\0y", 3) : parts[k];
            // Left out one time in four, which joins two parts into another name, such as "d" and
            // "f" into "df".
            if (pick(4)) p += "/";
        }
        return p;
    };
    emu::Device dev(card);
    size_t responses = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes payload;
        uint64_t paths = pick(3);
        for (uint64_t i = 0; i < paths; ++i) {
            const std::string p = path();
            Bytes pp = proto::packPath(p);
            if (pick(8) == 0) {  // a length that lies
                pp.clear();
                proto::appendTo(pp, 2).u16(uint16_t(rng()));
                pp.insert(pp.end(), p.begin(), p.end());
            }
            payload.insert(payload.end(), pp.begin(), pp.end());
        }
        for (uint64_t i = 0, n = pick(3) == 0 ? pick(64) : 0; i < n; ++i) payload.push_back(uint8_t(rng()));
        uint64_t arg0 = pick(2) ? pick(16) : rng();
        // Half the time the payload's true size, otherwise mostly a number below 0x90000 and now
        // and then any 64-bit value, to reach sums that overflow.
        uint64_t arg1 = pick(2) ? payload.size() : pick(3) ? pick(0x90000) : rng();
        Bytes f = frame(FtOp(pick(10)), uint32_t(round), arg0, arg1, payload, pick(30) ? proto::kFrameMagic : uint32_t(rng()));
        if (pick(30) == 0) testutil::editHeader(f, [&](FtHeader& h) { h.payloadLen = uint32_t(rng()); });  // a lie
        for (size_t at = 0; at < f.size();) {
            size_t n = std::min<size_t>(f.size() - at, 1 + pick(64));
            dev.fileOut(f.data() + at, n);
            at += n;
        }
        responses += drain(dev).size();
    }
    // Only a lower bound: a header with a false length may take later rounds' frames for its
    // payload, or leave bytes to be skipped, so rounds and answers don't match one to one.
    EXPECT_GT(responses, 2000u);
    // The names show that nothing was created, removed or renamed outside; the file's content is
    // checked separately, since a write through the link would leave the names alone.
    EXPECT_EQ(testutil::listTree(outside), before);
    EXPECT_EQ(testutil::readFile(outside + "/secret"), "secret");
}

TEST(EmuDevice, StreamChannel) {
    testutil::TempDir card;
    emu::Device dev(card.path());
    EXPECT_EQ(emu::Device::hello(), Bytes(std::begin(proto::kHello), std::end(proto::kHello)));
    EXPECT_EQ(emu::Device::hello().size(), 10u);

    Bytes request(proto::HandshakeRequest::kSize);
    proto::HandshakeRequest().encode(request.data());
    Bytes reply;
    dev.streamOut(request.data(), 5);
    EXPECT_FALSE(dev.takeStreamReply(reply));
    // 5 + 11 bytes complete the request; the reply may come only now, and only once.
    dev.streamOut(request.data() + 5, 11);
    ASSERT_TRUE(dev.takeStreamReply(reply));
    EXPECT_EQ(reply, Bytes(8, 0));
    EXPECT_FALSE(dev.takeStreamReply(reply));

    dev.setHandshakeCode(0x01020305);
    dev.streamOut(request.data(), request.size());
    ASSERT_TRUE(dev.takeStreamReply(reply));
    // Four different bytes show the order: the code goes out lowest byte first, 0x01020305 as 5,
    // 3, 2, 1, followed by four zero bytes.
    EXPECT_EQ(reply, (Bytes{5, 3, 2, 1, 0, 0, 0, 0}));
}

// Answers filled into the storage of frames already sent carry their own
// bytes only: no tail of a longer earlier answer, whatever the storage held.
TEST(EmuDevice, RecycledFramesCarryOnlyTheirOwnAnswer) {
    testutil::TempDir card;
    const std::string big(proto::kMaxPayload, 'B');
    testutil::writeFile(card / "big", big);
    testutil::writeFile(card / "small", "abc");
    emu::Device dev(card.path());
    // Storage full of junk, as a sent frame of another kind would leave it.
    dev.recycle(Bytes(proto::kMaxFrame, 0xEE));
    struct Step {
        Bytes request;
        bool ok;
        std::string payload;
    };
    auto request = [](FtOp op, const char* path, uint64_t offset, uint64_t want) {
        const Bytes packed = proto::packPath(path);
        return frame(op, 1, offset, want, packed);
    };
    auto read = [&](const char* path, uint64_t offset, uint64_t want) { return request(FtOp::Read, path, offset, want); };
    // Long answers alternate with short ones, so a leftover tail would show as extra bytes. The
    // Stat record is a type byte, then the size 3 as eight bytes, lowest first. Reading at offset
    // 3 of a 3-byte file succeeds with nothing, unlike the missing file, which fails.
    const Step steps[] = {
        {read("/big", 0, proto::kMaxPayload), true, big},
        {read("/small", 0, proto::kMaxPayload), true, "abc"},
        {read("/big", proto::kMaxPayload - 5, 100), true, "BBBBB"},
        {request(FtOp::Stat, "/small", 0, 0), true, std::string("\x02\x03\0\0\0\0\0\0\0", 9)},
        {read("/small", 3, 10), true, ""},
        {read("/missing", 0, 10), false, ""},
        {read("/big", 1, proto::kMaxPayload), true, big.substr(1)},
        {read("/small", 1, 1), true, "b"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        dev.fileOut(s.request.data(), s.request.size());
        Bytes f;
        ASSERT_TRUE(dev.takeResponse(f));
        ASSERT_GE(f.size(), proto::kHeaderSize);
        FtHeader h = FtHeader::decode(f.data());
        EXPECT_EQ(h.status == 0, s.ok);
        EXPECT_EQ(f.size(), proto::kHeaderSize + h.payloadLen);
        EXPECT_EQ(std::string(f.begin() + proto::kHeaderSize, f.end()), s.payload);
        if (s.ok && FtHeader::decode(s.request.data()).opcode == uint32_t(FtOp::Read)) {
            EXPECT_EQ(h.arg1, s.payload.size());
        }
        // Hands the storage just checked to the next answer; without this, only the first step
        // would run on used storage.
        dev.recycle(std::move(f));
    }
}

// The benchmarks' ping-pong: Read and Write answered without the card, in
// full and in order, everything else as usual.
TEST(EmuDevice, PingPongLeavesTheCardAlone) {
    testutil::TempDir card;
    testutil::writeFile(card / "small", "abc");
    emu::Device dev(card.path());
    dev.setPingPong(true);
    Bytes stream = frame(FtOp::Read, 1, 7, proto::kMaxPayload, proto::packPath("/missing"));
    for (const Bytes& f : {frame(FtOp::Write, 2, 0, 3, writePayload("/new", "xyz")),
                           frame(FtOp::Read, 3, 0, 10, proto::packPath("/small")),
                           frame(FtOp::Stat, 4, 0, 0, proto::packPath("/small"))})
        stream.insert(stream.end(), f.begin(), f.end());
    // All four requests are queued before any answer is taken, so the answers made without the
    // card must keep their place among the one that needs it.
    feedInPieces(dev, stream, 1000);
    std::vector<FtHeader> got = drain(dev);
    ASSERT_EQ(got.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].status, 0u);
    }
    EXPECT_EQ(got[0].payloadLen, proto::kMaxPayload);  // a missing file, answered in full
    EXPECT_EQ(got[0].arg1, proto::kMaxPayload);
    EXPECT_EQ(got[1].payloadLen, 0u);
    EXPECT_EQ(got[2].payloadLen, 10u);  // past the end of a 3-byte file
    EXPECT_EQ(got[3].payloadLen, 9u);   // Stat looked at the card: its reply record
    // The Write was answered with success, yet nothing was stored.
    EXPECT_FALSE(testutil::exists(card / "new"));
}

}  // namespace
