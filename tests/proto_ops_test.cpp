// The opcode table the other lists of opcodes are made from: a row and a
// name for every opcode, and the fuzz seed maker's reading of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "proto/ops.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

TEST(ProtoOps, EveryOpcodeHasItsRowAndName) {
    std::set<std::string> names;
    for (uint32_t op = 0; op < kOpCount; ++op) {
        SCOPED_TRACE("opcode " + std::to_string(op));
        EXPECT_EQ(static_cast<uint32_t>(kFtOps[op].op), op);
        EXPECT_TRUE(isOp(op));
        ASSERT_NE(kFtOps[op].name, nullptr);
        EXPECT_STREQ(opName(op), kFtOps[op].name);
        EXPECT_STREQ(opName(static_cast<FtOp>(op)), kFtOps[op].name);
        EXPECT_STRNE(opName(op), "");
        EXPECT_STRNE(opName(op), "other");
        EXPECT_TRUE(names.insert(opName(op)).second) << "a second opcode named " << opName(op);
    }
    // Numbers that are no opcode.
    for (uint32_t op : {kOpCount, kOpCount + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE("number " + std::to_string(op));
        EXPECT_FALSE(isOp(op));
        EXPECT_STREQ(opName(op), "other");
    }
}

// The seed maker reads the opcodes from proto/ops.h itself; here its reading
// is held to the table, and the committed corpus to what it writes (a seed
// for every opcode included).
TEST(ProtoOps, SeedMakerFollowsTheTable) {
    std::string root = __FILE__;
    const size_t at = root.rfind("/tests/");
    ASSERT_NE(at, std::string::npos) << "the source folder is not known from " << root;
    root.resize(at);
    const std::string script = root + "/fuzz/make_seeds.py";
    if (testutil::runProgram({"/bin/sh", "-c", "command -v python3"}).status != 0) {
        GTEST_SKIP() << "no python3 to run " << script << " with";
    }
    auto run = [&](const char* option) {
        return testutil::runProgram({"/bin/sh", "-c", "exec python3 \"$0\" \"$1\"", script, option});
    };

    const testutil::RunResult opcodes = run("--opcodes");
    ASSERT_EQ(opcodes.status, 0) << opcodes.err;
    std::string want;
    for (uint32_t op = 0; op < kOpCount; ++op) want += std::to_string(op) + " " + opName(op) + "\n";
    EXPECT_EQ(opcodes.out, want) << "fuzz/make_seeds.py reads other opcodes from proto/ops.h than kFtOps holds";

    const testutil::RunResult check = run("--check");
    EXPECT_EQ(check.status, 0) << check.err;
}

}  // namespace
