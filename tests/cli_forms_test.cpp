// The argument forms of the commands through the tovira-emu process: the
// two-word forms, several sources and paths, a destination's trailing '/',
// and the refusals where a word's role would be a guess. Each row gives the
// words, both streams, the status and what the card and the local folder
// hold afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "support/cards.h"
#include "support/cli_texts.h"
#include "support/links.h"
#include "support/test_util.h"
#include "support/tree.h"

using namespace tovira;

namespace {

using testutil::changed;
using testutil::makeDir;
using testutil::progress;
using testutil::snapshot;
using testutil::TempDir;

// Closing line that a finished nro push prints on stdout, below its "推送 ... -> ..." line. The rows
// wrap their first literal in std::string because two char arrays cannot be joined with +. The nro
// rows that are refused expect an empty stdout, so neither line may appear before the destination
// is settled.
const char kDone[] = "完成,在 Switch 的 hbmenu 中即可看到它\n";

// Builds the stderr line expected for an option the command does not know. The wording comes from
// the msg constants, so those rows follow a change of text there, while the other refusals below
// are spelt out and must be edited by hand.
std::string refusedOption(const std::string& command, const std::string& word, const char* forms) {
    // The order is command, then the word as typed, then the forms that belong to that command:
    // ("rm", "-d", msg::kFormsRm). A row that paired a command with another one's forms would
    // expect the wrong text.
    return testutil::texts::line(msg::kUnknownOption, command.c_str(), word.c_str(), forms);
}

// The card: dir/inner.txt, file.txt, switch/old.nro. The local folder, the
// working directory of the run: a.nro, b.nro, c.nro, and tree/ with x and
// the Finder files .DS_Store, ._x (a companion of x) and ._lonely (none;
// empty, so that it draws no progress line in the directory's own order).
struct Fixture {
    // Has to stay the first member: members are initialised in the order they are declared, and
    // card and local both read base. It is also destroyed last. The two folders are siblings under
    // it, so neither snapshot contains the other tree.
    TempDir base;
    std::string card = base / "card";
    std::string local = base / "local";
    // Lays out both trees, each folder before what goes into it. The contents are short and their
    // lengths matter: the byte counts in the expected progress and ls lines are these lengths, so
    // a changed string here means changed numbers in many rows.
    Fixture() {
        makeDir(card);
        makeDir(card + "/dir");
        // Five bytes, hence progress("inner.txt", 5) and the 5 in the ls text. It also keeps /dir
        // from being empty, which the rows on rm without --dir and on mv onto a folder depend on.
        testutil::writeFile(card + "/dir/inner.txt", "inner");
        // The one file at the card's root. Besides being copied, it serves as the thing that is no
        // folder: a destination of several sources, "/file.txt/", or the parent in
        // "/file.txt/a.nro".
        testutil::writeFile(card + "/file.txt", "f");
        makeDir(card + "/switch");
        testutil::writeFile(card + "/switch/old.nro", "old");
        makeDir(local);
        // The three local files differ in content, so a copy stored under the wrong name shows up
        // in the card's tree: a.nro must arrive as "aa", b.nro as "bbb" and c.nro as "c".
        testutil::writeFile(local + "/a.nro", "aa");
        testutil::writeFile(local + "/b.nro", "bbb");
        testutil::writeFile(local + "/c.nro", "c");
        makeDir(local + "/tree");
        // The only file in tree/ that yields a progress line, progress("x", 1). With a single such
        // line the expected stderr does not depend on the order in which the directory lists its
        // entries.
        testutil::writeFile(local + "/tree/x", "x");
        // One of the two files behind "已跳过 2 个" in the rows that upload tree; the other is ._x.
        // Another metadata file here would change that count.
        testutil::writeFile(local + "/tree/.DS_Store", "ds");
        testutil::writeFile(local + "/tree/._x", "ad");
        // Has the "._" prefix but no file named lonely beside it, so it is uploaded, not skipped:
        // the rows expect "+dir/tree/._lonely=" with nothing after the '='. A rule that went by
        // the prefix alone would fail there, and would count 3 skipped files.
        testutil::writeFile(local + "/tree/._lonely", "");
    }
};

// Runs every row as a process of its own on fresh trees and compares both streams, the status and
// both trees. A row states only what changes, so an effect it does not list is a failure.
TEST(CliForms, ThroughTheEmulator) {
    // The block for /dir: heading, one entry with its size, and the count. Rows that list several
    // things join such blocks with one empty line. A path that fails adds neither block nor empty
    // line, so "ls several, one missing" expects this text alone on stdout.
    const std::string ls =
        "/dir:\n"
        "             5  inner.txt\n"
        "共 1 项\n";
    // The rows fill this by position, so a new field belongs at the end, with a default, or every
    // row has to be touched.
    struct Case {
        const char* name;
        // Passed on exactly as written. Local names such as a.nro are relative and resolve against
        // the working directory of the run, which is also why the messages show them without a
        // folder in front.
        std::vector<std::string> words;
        // Both are compared whole. Progress goes to err, so err also fixes the order of the
        // transfers and where a failure falls among them: in "put several, one missing" the line
        // for nope.nro comes before the progress of b.nro.
        std::string out, err;
        // 1 as soon as one source or path fails, even if the others went through: "rm several, one
        // missing" removes /file.txt and still ends with 1.
        int status;
        // "+" marks an entry that appears and "-" one that goes; a folder ends in '/', a file
        // carries "=content". An overwritten file needs both, as in "-file.txt=f", "+file.txt=aa",
        // and a removed or moved folder needs a line for each entry below it. An empty list
        // demands that the tree is unchanged.
        std::vector<std::string> card, local;  // changes to the fixture's trees
        // Set only by the row for "..": run in local/tree, the destination ".." is the local
        // folder itself, so the copy appears as "+dir/" and not below tree/. Being last and
        // defaulted, it can be left out elsewhere.
        std::string in = "";                   // the working directory, inside the local folder
    } cases[] = {
        // The two-word forms as they always were.
        {"put into a folder", {"put", "a.nro", "/switch"}, "", progress("a.nro", 2), 0, {"+switch/a.nro=aa"}, {}},
        {"put into a folder, slash", {"put", "a.nro", "switch/"}, "", progress("a.nro", 2), 0,
         {"+switch/a.nro=aa"}, {}},
        {"put to a full path", {"put", "a.nro", "/new.nro"}, "", progress("a.nro", 2), 0, {"+new.nro=aa"}, {}},
        {"put over a file", {"put", "a.nro", "/file.txt"}, "", progress("a.nro", 2), 0,
         {"-file.txt=f", "+file.txt=aa"}, {}},
        {"put a tree", {"put", "tree", "/dir"}, "", progress("x", 1) +
         "已跳过 2 个 Finder 元数据文件 (.DS_Store, ._*)\n", 0,
         {"+dir/tree/", "+dir/tree/._lonely=", "+dir/tree/x=x"}, {}},
        {"get a file", {"get", "/file.txt", "got.txt"}, "", progress("file.txt", 1), 0, {}, {"+got.txt=f"}},
        {"get a tree", {"get", "/dir", "out"}, "", progress("inner.txt", 5), 0, {}, {"+out/", "+out/inner.txt=inner"}},
        {"nro", {"nro", "a.nro"}, std::string("推送 a.nro -> /switch/a.nro\n") + kDone, progress("a.nro", 2), 0,
         {"+switch/a.nro=aa"}, {}},
        {"nro to a path", {"nro", "a.nro", "/dir/y.nro"}, std::string("推送 a.nro -> /dir/y.nro\n") + kDone,
         progress("a.nro", 2), 0, {"+dir/y.nro=aa"}, {}},
        {"rm --dir", {"rm", "/dir", "--dir"}, "", "", 0, {"-dir/", "-dir/inner.txt=inner"}, {}},
        {"mv", {"mv", "/file.txt", "dir/f.txt"}, "", "", 0, {"-file.txt=f", "+dir/f.txt=f"}, {}},
        {"ls", {"ls", "dir"}, ls, "", 0, {}, {}},
        {"mkdir", {"mkdir", "/m"}, "", "", 0, {"+m/"}, {}},

        // Several sources, the destination last.
        {"put several", {"put", "a.nro", "b.nro", "c.nro", "/switch"}, "",
         progress("a.nro", 2) + progress("b.nro", 3) + progress("c.nro", 1), 0,
         {"+switch/a.nro=aa", "+switch/b.nro=bbb", "+switch/c.nro=c"}, {}},
        {"put a file and a tree", {"put", "a.nro", "tree", "/switch/"}, "",
         progress("a.nro", 2) + progress("x", 1) +
             "已跳过 2 个 Finder 元数据文件 (.DS_Store, ._*)\n",
         0, {"+switch/a.nro=aa", "+switch/tree/", "+switch/tree/._lonely=", "+switch/tree/x=x"}, {}},
        {"put several, one missing", {"put", "nope.nro", "b.nro", "/switch"}, "",
         "上传失败 nope.nro: 无法打开本地文件 (没有那个文件或目录)\n" + progress("b.nro", 3), 1, {"+switch/b.nro=bbb"}, {}},
        {"put several onto a file", {"put", "a.nro", "b.nro", "/file.txt"}, "", "目标不是目录 /file.txt\n", 1, {}, {}},
        {"put several into nothing", {"put", "a.nro", "b.nro", "/nope"}, "",
         "目标不是已存在的目录 /nope: 设备错误 2\n", 1, {}, {}},
        {"get several", {"get", "/switch/old.nro", "/file.txt", "out"}, "",
         progress("old.nro", 3) + progress("file.txt", 1), 0, {}, {"+out/", "+out/old.nro=old", "+out/file.txt=f"}},
        {"get a tree and a file", {"get", "/dir", "/file.txt", "out/sub"}, "",
         progress("inner.txt", 5) + progress("file.txt", 1), 0, {},
         {"+out/", "+out/sub/", "+out/sub/dir/", "+out/sub/dir/inner.txt=inner", "+out/sub/file.txt=f"}},
        {"get several, one missing", {"get", "/nope", "/file.txt", "out"}, "",
         "读取 /nope 失败: 设备错误 2\n" + progress("file.txt", 1), 1, {}, {"+out/", "+out/file.txt=f"}},
        {"get several onto a file", {"get", "/file.txt", "/switch/old.nro", "a.nro"}, "", "本地目标不是目录 a.nro\n", 1,
         {}, {}},
        {"rm several", {"rm", "/file.txt", "dir/inner.txt"}, "", "", 0, {"-file.txt=f", "-dir/inner.txt=inner"}, {}},
        {"rm several, --dir first", {"rm", "--dir", "/dir", "/switch"}, "", "", 0,
         {"-dir/", "-dir/inner.txt=inner", "-switch/", "-switch/old.nro=old"}, {}},
        {"rm several, one missing", {"rm", "/nope", "/file.txt"}, "", "删除失败 /nope: 设备错误 2\n", 1,
         {"-file.txt=f"}, {}},
        {"rm several, the root among them", {"rm", "/file.txt", "/", "--dir"}, "", "拒绝删除根目录 /\n", 1, {}, {}},
        {"mkdir several", {"mkdir", "/m1", "m2"}, "", "", 0, {"+m1/", "+m2/"}, {}},
        {"mkdir several, one there", {"mkdir", "/dir", "/m1"}, "", "创建目录失败 /dir: 设备错误 17;已存在\n", 1, {"+m1/"}, {}},
        {"ls several", {"ls", "/dir", "/switch"}, ls + "\n/switch:\n             3  old.nro\n共 1 项\n", "", 0, {}, {}},
        {"ls several, one missing", {"ls", "/nope", "/dir"}, ls, "列目录失败 /nope: 设备错误 2\n", 1, {}, {}},

        // A trailing '/' on the destination names a folder.
        {"put into a folder by slash", {"put", "a.nro", "/dir/"}, "", progress("a.nro", 2), 0, {"+dir/a.nro=aa"}, {}},
        {"put into a missing folder by slash", {"put", "a.nro", "/switch/newdir/"}, "",
         "目标不是已存在的目录 /switch/newdir: 设备错误 2\n", 1, {}, {}},
        {"put into a file by slash", {"put", "tree", "/file.txt/"}, "", "目标不是目录 /file.txt\n", 1, {}, {}},
        {"nro into a folder by slash", {"nro", "a.nro", "/dir/"}, std::string("推送 a.nro -> /dir/a.nro\n") + kDone,
         progress("a.nro", 2), 0, {"+dir/a.nro=aa"}, {}},
        {"nro into a missing folder by slash", {"nro", "a.nro", "/switch/tools/"}, "",
         "目标不是已存在的目录 /switch/tools: 设备错误 2\n", 1, {}, {}},
        {"get into a new folder by slash", {"get", "/switch/old.nro", "newdir/"}, "", progress("old.nro", 3), 0, {},
         {"+newdir/", "+newdir/old.nro=old"}},
        {"get a tree into a folder by slash", {"get", "/dir", "out/"}, "", progress("inner.txt", 5), 0, {},
         {"+out/", "+out/dir/", "+out/dir/inner.txt=inner"}},
        {"get into a file by slash", {"get", "/file.txt", "a.nro/"}, "", "本地目标不是目录 a.nro/\n", 1, {}, {}},

        // A destination written as a folder takes a tree inside under its
        // own name; any other word is the copy itself.
        {"get a tree into .", {"get", "/dir", "."}, "", progress("inner.txt", 5), 0, {},
         {"+dir/", "+dir/inner.txt=inner"}},
        {"get a tree into ..", {"get", "/dir", ".."}, "", progress("inner.txt", 5), 0, {},
         {"+dir/", "+dir/inner.txt=inner"}, "tree"},
        {"get a tree into a folder by /.", {"get", "/dir", "tree/."}, "", progress("inner.txt", 5), 0, {},
         {"+tree/dir/", "+tree/dir/inner.txt=inner"}},
        {"get a tree into a folder by /..", {"get", "/dir", "tree/.."}, "", progress("inner.txt", 5), 0, {},
         {"+dir/", "+dir/inner.txt=inner"}},
        {"get a tree into an existing folder by slash", {"get", "/dir", "tree/"}, "", progress("inner.txt", 5), 0,
         {}, {"+tree/dir/", "+tree/dir/inner.txt=inner"}},
        {"get a tree as an existing folder", {"get", "/dir", "tree"}, "", progress("inner.txt", 5), 0, {},
         {"+tree/inner.txt=inner"}},
        {"get a file into .", {"get", "/switch/old.nro", "."}, "", progress("old.nro", 3), 0, {}, {"+old.nro=old"}},
        {"get the root into a folder", {"get", "/", "out/"}, "", "无法确定远端路径的名称 /\n", 1, {}, {}},

        // mv onto a folder: one Rename when the card takes it, else inside.
        {"mv into a folder", {"mv", "/file.txt", "/dir"}, "", "", 0, {"-file.txt=f", "+dir/file.txt=f"}, {}},
        {"mv into a folder by slash", {"mv", "/file.txt", "dir/"}, "", "", 0, {"-file.txt=f", "+dir/file.txt=f"},
         {}},
        {"mv a folder into a folder", {"mv", "/switch", "/dir"}, "", "", 0,
         {"-switch/", "-switch/old.nro=old", "+dir/switch/", "+dir/switch/old.nro=old"}, {}},
        {"mv into the folder that holds it", {"mv", "/dir/inner.txt", "/dir"}, "", "重命名失败: 设备错误 39\n", 1, {},
         {}},
        {"mv of nothing into a folder", {"mv", "/nope", "/dir"}, "", "重命名失败: 设备错误 2;远端 /dir/nope\n", 1,
         {}, {}},

        // A refused request's line names its remote path, or the cause one
        // Stat after it tells; a local one says why.
        {"mkdir of an existing folder", {"mkdir", "/dir"}, "", "创建目录失败: 设备错误 17;/dir 已存在\n", 1, {}, {}},
        {"mkdir without its folder", {"mkdir", "/nope/m"}, "", "创建目录失败: 设备错误 2;远端 /nope/m\n", 1, {}, {}},
        {"ls of nothing", {"ls", "/nope"}, "", "列目录失败: 设备错误 2;远端 /nope\n", 1, {}, {}},
        {"put into a missing folder", {"put", "a.nro", "/nope/a.nro"}, "",
         "上传失败 a.nro: 设备错误 2;上级目录不存在: /nope\n", 1, {}, {}},
        {"put below a file", {"put", "a.nro", "/file.txt/a.nro"}, "", "上传失败 a.nro: 设备错误 20;/file.txt 不是目录\n",
         1, {}, {}},
        {"put a tree into a missing folder", {"put", "tree", "/nope/tree"}, "",
         "创建目录失败 /nope/tree: 设备错误 2;上级目录不存在: /nope\n", 1, {}, {}},
        {"get below a local file", {"get", "/dir", "a.nro/x/y"}, "", "无法创建本地目录 a.nro/x/y (不是目录)\n", 1, {},
         {}},

        // Refusals, before any request.
        {"nro with two local .nro files", {"nro", "a.nro", "b.nro"}, "",
         "nro 的两个词都是本地 .nro 文件,无法判断哪个是远端路径;多个文件请用 put <本地>... /switch\n", 1, {}, {}},
        {"nro with three words", {"nro", "a.nro", "b.nro", "/switch"}, "",
         "nro 只推送一个文件;多个文件请用 put <本地>... /switch\n", 1, {}, {}},
        {"mv with three words", {"mv", "/file.txt", "/dir", "/switch"}, "",
         "mv 只接受两个路径: mv <远端旧> <远端新>\n", 1, {}, {}},
        {"rm with an unknown option", {"rm", "/dir", "-d"}, "", refusedOption("rm", "-d", msg::kFormsRm), 1,
         {}, {}},
        {"put several of one name", {"put", "a.nro", "tree/../a.nro", "/switch"}, "",
         "有两个来源都叫 a.nro,在 /switch 中会互相覆盖\n", 1, {}, {}},
        {"get several of one name", {"get", "/switch/old.nro", "/dir/../switch/old.nro", "out"}, "",
         "有两个来源都叫 old.nro,在 out 中会互相覆盖\n", 1, {}, {}},
        {"rm with only --dir", {"rm", "--dir"}, testutil::usage(), "", 1, {}, {}},
        {"get with an option", {"get", "-r", "/dir", "out"}, "", refusedOption("get", "-r", msg::kFormsGet), 1,
         {}, {}},
        {"put with an option", {"put", "a.nro", "/switch", "--force"}, "",
         refusedOption("put", "--force", msg::kFormsPut), 1, {}, {}},
        {"mkdir with another option", {"mkdir", "--parents", "/m"}, "",
         refusedOption("mkdir", "--parents", msg::kFormsMkdir), 1, {}, {}},
        {"ls with an option", {"ls", "-l"}, "", refusedOption("ls", "-l", msg::kFormsLs), 1, {}, {}},
        {"an option after -- is a name", {"rm", "--", "-r"}, "", "删除失败: 设备错误 2\n", 1, {}, {}},

        // Options anywhere before "--".
        {"rm -r", {"rm", "-r", "/dir"}, "", "", 0, {"-dir/", "-dir/inner.txt=inner"}, {}},
        {"rm a full folder", {"rm", "/dir"}, "",
         "删除失败: 设备错误 39;这是非空目录,rm --dir 会连同其中的内容一起删除\n", 1, {}, {}},
        {"mkdir -p", {"mkdir", "-p", "/m1/m2"}, "", "", 0, {"+m1/", "+m1/m2/"}, {}},
        {"mkdir -p after the path", {"mkdir", "dir/m1/m2", "-p"}, "", "", 0, {"+dir/m1/", "+dir/m1/m2/"}, {}},
        {"mkdir -p of an existing folder", {"mkdir", "-p", "/dir"}, "", "", 0, {}, {}},
        {"mkdir -p under a file", {"mkdir", "-p", "/file.txt/x"}, "",
         "创建目录失败 /file.txt/x: /file.txt 已存在且不是目录\n", 1, {}, {}},
        {"put ending in --", {"put", "a.nro", "--"}, "", progress("a.nro", 2), 0, {"+a.nro=aa"}, {}},

        // nro into an existing folder without its '/'.
        {"nro into a folder", {"nro", "a.nro", "/dir"}, std::string("推送 a.nro -> /dir/a.nro\n") + kDone,
         progress("a.nro", 2), 0, {"+dir/a.nro=aa"}, {}},
        {"nro into /switch", {"nro", "a.nro", "switch"}, std::string("推送 a.nro -> /switch/a.nro\n") + kDone,
         progress("a.nro", 2), 0, {"+switch/a.nro=aa"}, {}},

        // ls of a file.
        {"ls a file", {"ls", "/file.txt"}, "             1  /file.txt\n", "", 0, {}, {}},
        {"ls a file and a folder", {"ls", "file.txt", "/dir"}, "             1  /file.txt\n\n" + ls, "", 0, {}, {}},

        // get without a destination: into the working folder, by name.
        {"get a file here", {"get", "/file.txt"}, "", progress("file.txt", 1), 0, {}, {"+file.txt=f"}},
        {"get a folder here", {"get", "/dir"}, "", progress("inner.txt", 5), 0, {}, {"+dir/", "+dir/inner.txt=inner"}},
        {"get a file here over a file", {"get", "/switch/old.nro"}, "", progress("old.nro", 3), 0, {},
         {"+old.nro=old"}},
        {"get the root here", {"get", "/"}, "", "无法确定远端路径的名称 /\n", 1, {}, {}},

        // Remote patterns, expanded through one listing, in name order.
        {"get a pattern", {"get", "/*", "out"}, "", progress("inner.txt", 5) + progress("file.txt", 1) +
         progress("old.nro", 3), 0, {},
         {"+out/", "+out/dir/", "+out/dir/inner.txt=inner", "+out/file.txt=f", "+out/switch/", "+out/switch/old.nro=old"}},
        {"get a pattern of one", {"get", "/switch/*.nro", "out"}, "", progress("old.nro", 3), 0, {},
         {"+out/", "+out/old.nro=old"}},
        {"get a pattern here", {"get", "/f?le.*"}, "", progress("file.txt", 1), 0, {}, {"+file.txt=f"}},
        {"get a pattern without a match", {"get", "/*.zip", "out"}, "", "没有与 /*.zip 匹配的远端条目\n", 1, {}, {}},
        {"get a pattern without a match, and a file", {"get", "/nope*", "/file.txt", "out"}, "",
         "没有与 /nope* 匹配的远端条目\n" + progress("file.txt", 1), 1, {}, {"+out/", "+out/file.txt=f"}},
        {"get a pattern in a missing folder", {"get", "/nope/*", "out"}, "", "列目录失败 /nope: 设备错误 2\n", 1, {},
         {}},
        {"[ is no pattern", {"ls", "/[d]*"}, "", "没有与 /[d]* 匹配的远端条目\n", 1, {}, {}},
        {"rm a pattern", {"rm", "/switch/*.nro"}, "", "", 0, {"-switch/old.nro=old"}, {}},
        {"rm a pattern of a full folder", {"rm", "/d*"}, "",
         "删除失败 /dir: 设备错误 39;这是非空目录,rm --dir 会连同其中的内容一起删除\n", 1, {}, {}},
        {"rm --dir a pattern", {"rm", "--dir", "/d?r"}, "", "", 0, {"-dir/", "-dir/inner.txt=inner"}, {}},
        {"ls a pattern of files", {"ls", "/*.txt"}, "             1  /file.txt\n", "", 0, {}, {}},
        {"ls a pattern", {"ls", "/*"},
         ls + "\n             1  /file.txt\n\n/switch:\n             3  old.nro\n共 1 项\n", "", 0, {}, {}},
    };
    for (const Case& c : cases) {
        // All rows share the same checks below, so without the name a failure would not tell which
        // row it came from.
        SCOPED_TRACE(c.name);
        // Built anew for each row, since many of them delete or overwrite what others need: after
        // "rm --dir" there would be no /dir left for the next one.
        Fixture f;
        // Both snapshots must be taken after the fixture is filled and before the program runs, as
        // the expected trees are worked out from them.
        const testutil::Tree cardBefore = snapshot(f.card);
        const testutil::Tree localBefore = snapshot(f.local);
        // An empty c.in means the local folder; "tree" gives local + "/tree". The call hands back
        // the finished run, so the trees can be read right after it.
        testutil::RunResult r = testutil::runEmu(f.card, c.words, c.in.empty() ? f.local : f.local + "/" + c.in);
        // EXPECT rather than ASSERT throughout, so one run of a broken row shows the streams, the
        // status and both trees together.
        EXPECT_EQ(r.out, c.out);
        // Compared with the progress lines left in, unlike a check that only looks for an error
        // text: a missing, extra or reordered transfer fails here even if the trees come out
        // right.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // The expected tree is the earlier snapshot with the row's changes applied. For "put a.nro
        // /switch" that is everything from before plus switch/a.nro=aa, so a further entry in the
        // snapshot, or a lost one, makes the two differ.
        EXPECT_EQ(snapshot(f.card), changed(cardBefore, c.card));
        // Checked for uploads and card-only commands too: their empty list requires that the
        // sources are still there and that nothing was written locally.
        EXPECT_EQ(snapshot(f.local), changed(localBefore, c.local));
    }
}

// The requests behind the forms: a refusal sends none, a destination that
// must be a folder costs its Stat and nothing more when it is not one.
TEST(CliForms, Requests) {
    // Rows here state only the requests; output, status and trees are left to the table above.
    struct Case {
        const char* name;
        // The prefix is needed because these runs are given no working directory, so a bare a.nro
        // would not be looked up in the local folder.
        std::vector<std::string> words;  // "L/" stands for the local folder
        // The complete sequence, in order; {} means that nothing was sent. An upload counts as
        // Write then Rename. For "mv into a folder" the first Rename is refused, the Stat finds a
        // folder, and a second Rename goes inside it: three entries. "mv, renamed" succeeds at
        // once and has one.
        std::vector<FtOp> ops;
    } cases[] = {
        {"put, two words", {"put", "L/a.nro", "/switch"}, {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"put several", {"put", "L/a.nro", "L/b.nro", "/switch"},
         {FtOp::Stat, FtOp::Write, FtOp::Rename, FtOp::Write, FtOp::Rename}},
        {"put several onto a file", {"put", "L/a.nro", "L/b.nro", "/file.txt"}, {FtOp::Stat}},
        {"put into a missing folder by slash", {"put", "L/a.nro", "/switch/newdir/"}, {FtOp::Stat}},
        {"nro into a missing folder by slash", {"nro", "L/a.nro", "/switch/tools/"}, {FtOp::Stat, FtOp::Stat}},
        {"nro into /switch by slash", {"nro", "L/a.nro", "/switch/"}, {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"get several onto a local file", {"get", "/file.txt", "/x", "L/a.nro"}, {}},
        {"nro with two local .nro files", {"nro", "L/a.nro", "L/b.nro"}, {}},
        {"mv with three words", {"mv", "/a", "/b", "/c"}, {}},
        {"put several of one name", {"put", "L/a.nro", "L/a.nro", "/switch"}, {}},
        {"rm with an unknown option", {"rm", "/file.txt", "-d"}, {}},
        {"rm, the root among several", {"rm", "/file.txt", "//"}, {}},
        // A refused removal looks whether it was a full folder.
        {"rm several", {"rm", "/file.txt", "/nope", "/switch/old.nro"},
         {FtOp::Remove, FtOp::Remove, FtOp::List, FtOp::Remove}},
        {"rm --dir refused", {"rm", "--dir", "/nope"}, {FtOp::Remove}},
        {"mkdir -p", {"mkdir", "-p", "/m"}, {FtOp::Stat, FtOp::Mkdir}},
        {"mkdir -p, from the first missing", {"mkdir", "-p", "/switch/a/b"},
         {FtOp::Stat, FtOp::Stat, FtOp::Mkdir, FtOp::Mkdir}},
        {"an unknown option", {"get", "-r", "/switch", "L/out"}, {}},
        {"nro into /switch", {"nro", "L/a.nro", "/switch"}, {FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"nro into a folder", {"nro", "L/a.nro", "/switch/sub"}, {FtOp::Stat, FtOp::Stat, FtOp::Write, FtOp::Rename}},
        {"ls a file", {"ls", "/file.txt"}, {FtOp::List, FtOp::Stat}},
        {"ls a pattern", {"ls", "/*.txt"}, {FtOp::List}},
        {"rm a pattern", {"rm", "/switch/*"}, {FtOp::List, FtOp::Remove}},
        {"ls several", {"ls", "/", "/switch"}, {FtOp::List, FtOp::List}},
        {"mv, renamed", {"mv", "/file.txt", "/new.txt"}, {FtOp::Rename}},
        {"mv into a folder", {"mv", "/file.txt", "/switch"}, {FtOp::Rename, FtOp::Stat, FtOp::Rename}},
        {"mv onto a file", {"mv", "/file.txt", "/switch/old.nro/x"}, {FtOp::Rename, FtOp::Stat}},
        {"mkdir refused", {"mkdir", "/switch"}, {FtOp::Mkdir, FtOp::Stat}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each row, so that ops() holds the requests of this run alone.
        testutil::ServedCard card;
        // The card's contents are made directly on disk, not through requests, so they leave no
        // trace in ops(). There is no /nope and no /switch/sub here, and the rows rely on that.
        makeDir(card / "switch");
        testutil::writeFile(card / "switch/old.nro", "old");
        testutil::writeFile(card / "file.txt", "f");
        TempDir local;
        // Only the sources the rows name. L/out is deliberately not created: its row has to be
        // refused for the option before the destination matters.
        testutil::writeFile(local / "a.nro", "aa");
        testutil::writeFile(local / "b.nro", "bbb");
        // A copy, because c is const and the words are rewritten below.
        std::vector<std::string> words = c.words;
        for (std::string& w : words) {
            // rfind with position 0 matches at the start only, so "/switch" and "-d" pass through
            // untouched. "L/a.nro" loses its first two characters and becomes a.nro inside the
            // local folder.
            if (w.rfind("L/", 0) == 0) w = local / w.substr(2);
        }
        // The result is dropped on purpose: many rows are refusals with a non-zero status, and
        // here only the requests count.
        card.run(words);
        // Whole vectors are compared, so one needless Stat fails the row just as a missing request
        // does.
        EXPECT_EQ(card.ops(), c.ops);
    }
}

// The version, like the help words, needs no console.
TEST(CliForms, Version) {
    // Both spellings have to behave alike; the word is printed with the checks because they share
    // the same lines.
    for (const std::string word : {"--version", "version"}) {
        // Made inside the loop, so calls starts empty for each word. Its text reads "should not be
        // opened".
        testutil::OfflineLink link("不应打开");
        // The additional word shows that whatever follows the version word is ignored: the status
        // stays 0 and stderr stays empty.
        auto r = testutil::runCaptured({word, "extra"}, link);
        EXPECT_EQ(r.status, 0) << word;
        // regex_match has to cover the whole output, so this allows exactly one line with three
        // numbers: "tovira-cli 1.2.3\n" fits, "tovira-cli 1.2\n" does not, nor does any text after
        // the newline. The numbers themselves are left open, so a new version needs no change
        // here.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("tovira-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
        EXPECT_EQ(r.err, "") << word;
        // The heart of the test: a correct line alone would not show that the console was left
        // alone.
        EXPECT_TRUE(link.calls.empty()) << word;
    }
    // The same request to the built program, where no link can be passed in; it covers the way
    // from the real command line to the output. TOVIRA_CLI_PATH has to be defined when this is
    // compiled.
    testutil::RunResult r = testutil::runProgram({TOVIRA_CLI_PATH, "--version"});
    EXPECT_EQ(r.status, 0);
    // Same pattern as in the loop above; if the form of the version line changes, both have to
    // change.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tovira-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}

}  // namespace
