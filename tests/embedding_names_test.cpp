// A program that embeds the library may have names of its own that the
// library uses too: the installed headers keep theirs in namespace tovira.
#include <gtest/gtest.h>

#include <type_traits>

struct Link {
    int mine = 1;
};
struct FileClient {
    int mine = 2;
};
struct FtEntry {
    int mine = 3;
};
struct UsbLink {};
struct Fd {};

#include "client/file_client.h"
#include "emu/loopback_link.h"
#include "link/link.h"
#include "proto/records.h"

TEST(EmbeddingNames, ProgramsOwnNamesStandBesideTheLibrarys) {
    static_assert(!std::is_same<Link, tovira::Link>::value, "the program's Link is its own");
    static_assert(!std::is_same<FileClient, tovira::FileClient>::value, "the program's FileClient is its own");
    static_assert(!std::is_same<FtEntry, tovira::FtEntry>::value, "the program's FtEntry is its own");
    static_assert(std::is_base_of<tovira::Link, tovira::UsbLink>::value, "UsbLink is the library's Link");
    static_assert(std::is_base_of<tovira::Link, tovira::LoopbackLink>::value, "LoopbackLink is a Link");
    Link mine;
    FileClient client;
    FtEntry entry;
    tovira::FtEntry theirs;
    theirs.type = tovira::kFtTypeDir;
    EXPECT_EQ(mine.mine + client.mine + entry.mine, 6);
    EXPECT_EQ(theirs.type, tovira::kFtTypeDir);
}
