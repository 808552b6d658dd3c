// The card service and the client under ten thousand random operations over
// the loopback link: mkdir, put (files and trees), get (files and trees), mv,
// rm with and without the recursive flag, stat and ls, many of them bound to
// fail (missing parents, names that exist, folders that are not empty, a
// folder moved into itself). An in-memory model of the card says whether each
// must succeed and what the card folder must hold afterwards; the folder
// itself is compared with it after every step. A failure names its seed and
// step; TOVIRA_MODEL_SEED=<seed> replays it (TOVIRA_MODEL_OPS=<n> runs longer).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/transfer.h"
#include "client/file_client.h"
#include "emu/card_service.h"
#include "emu/loopback_link.h"
#include "support/test_util.h"
#include "support/tool_run.h"
#include "support/tree.h"

using namespace tovira;

namespace {

using testutil::TempDir;

// ---------------------------------------------------------------- the model

struct Node {
    bool dir = false;
    std::string data;  // a file's bytes
    bool operator==(const Node& o) const { return dir == o.dir && data == o.data; }
    bool operator!=(const Node& o) const { return !(*this == o); }
};

// Absolute path ("/a/b") -> node. The root is always there and not listed.
using Tree = std::map<std::string, Node>;

std::string parentOf(const std::string& p) {
    size_t s = p.rfind('/');
    return s == 0 ? "/" : p.substr(0, s);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// True when p lies strictly below top.
bool below(const std::string& p, const std::string& top) {
    if (top == "/") return p != "/";
    return p.size() > top.size() && p.compare(0, top.size(), top) == 0 && p[top.size()] == '/';
}

bool exists(const Tree& t, const std::string& p) { return p == "/" || t.count(p) != 0; }
bool isDir(const Tree& t, const std::string& p) {
    if (p == "/") return true;
    auto it = t.find(p);
    return it != t.end() && it->second.dir;
}
bool isFile(const Tree& t, const std::string& p) {
    auto it = t.find(p);
    return it != t.end() && !it->second.dir;
}

std::vector<std::string> childrenOf(const Tree& t, const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& kv : t) {
        if (!below(kv.first, dir)) continue;
        std::string rest = kv.first.substr(dir == "/" ? 1 : dir.size() + 1);
        if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return names;
}

void eraseTree(Tree& t, const std::string& top) {
    for (auto it = t.begin(); it != t.end();) {
        if (it->first == top || below(it->first, top)) {
            it = t.erase(it);
        } else {
            ++it;
        }
    }
}

// top and everything below it, re-rooted at to.
Tree moved(const Tree& t, const std::string& top, const std::string& to) {
    Tree out;
    for (const auto& kv : t) {
        if (kv.first == top) out[to] = kv.second;
        if (below(kv.first, top)) out[to + kv.first.substr(top.size())] = kv.second;
    }
    return out;
}

// ---------------------------------------------------------------- the folder

// The card folder as the model holds it; anything but a directory or a
// regular file shows up as a mismatch.
Tree snapshot(const std::string& root) {
    Tree t;
    for (const auto& kv : testutil::snapshot(root)) {
        const std::string& what = kv.second;
        Node& node = t["/" + kv.first];
        node.dir = what == testutil::dirEntry();
        if (!node.dir) node.data = what.rfind("file:", 0) == 0 ? what.substr(5) : "<not a regular file>";
    }
    return t;
}

std::string show(const Node& n) {
    if (n.dir) return "dir";
    std::string s = "file " + std::to_string(n.data.size()) + " \"";
    for (size_t i = 0; i < n.data.size() && i < 24; ++i) {
        unsigned char c = static_cast<unsigned char>(n.data[i]);
        char buf[8];
        std::snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? "%c" : "\\x%02x", c);
        s += buf;
    }
    return s + (n.data.size() > 24 ? "...\"" : "\"");
}

// The entries on which two trees differ, one line each.
std::string difference(const Tree& want, const Tree& got) {
    std::ostringstream s;
    for (const auto& kv : want) {
        auto it = got.find(kv.first);
        if (it == got.end()) {
            s << "  missing " << kv.first << " (" << show(kv.second) << ")\n";
        } else if (it->second != kv.second) {
            s << "  " << kv.first << ": want " << show(kv.second) << ", found " << show(it->second) << "\n";
        }
    }
    for (const auto& kv : got) {
        if (!want.count(kv.first)) s << "  surplus " << kv.first << " (" << show(kv.second) << ")\n";
    }
    return s.str();
}

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// ---------------------------------------------------------------- the run

// Few names and shallow paths, so that operations keep meeting what earlier
// ones made. A dot name and a non-ASCII one ride along.
const char* const kNames[] = {"a", "b", ".c", "d e", "\xc3\xbc"};
constexpr size_t kMaxEntries = 40;  // beyond this the run leans on recursive removal

struct Outcome {
    explicit Outcome(std::string w) : what(std::move(w)) {}
    std::string what;     // the operation as a line
    bool want = false;    // success predicted by the model
    bool got = false;     // success reported
    std::string problem;  // anything else that did not match
    std::string reason;   // the client's text after a failure
    std::string err;      // standard error of a tool walk
};

class RandomOps {
public:
    RandomOps(uint64_t seed, const emu::CardOptions& options) : opts(options), rng(seed), link{card, options} {
        link.open();
    }

    Tree model;
    std::map<std::string, std::pair<size_t, size_t>> tally;  // kind -> (succeeded, failed)
    std::map<std::string, size_t> reasons;                   // "kind: text" of each refusal
    size_t bigFiles = 0;                                     // contents over one frame

    Outcome step() {
        vary();
        if (model.size() > kMaxEntries && pick(3) == 0) return rm(true, topLevel());
        const uint64_t r = pick(100);
        if (r < 16) return mkdirOp();
        if (r < 34) return putFile();
        if (r < 40) return putTree();
        if (r < 48) return getFile();
        if (r < 54) return getTree();
        if (r < 68) return mv();
        if (r < 78) return rm(false, anyPath());
        if (r < 86) return rm(true, anyPath());
        if (r < 93) return statOp();
        return ls();
    }

    std::string cardFolder() const { return card; }
    std::string outside() const { return testutil::readFile(tmp / "outside"); }
    Tree downloads() const { return snapshot(dl); }

private:
    uint64_t pick(uint64_t n) { return rng() % n; }
    std::string name() { return kNames[pick(sizeof kNames / sizeof kNames[0])]; }

    // How the link delivers answers and the card pages listings changes
    // from step to step; none of it may change a result.
    void vary() {
        static const size_t pieces[] = {0, 0, 0, 1000, 32768};
        link.hooks().pieceSize = pieces[pick(5)];
        link.hooks().emptyReadsBefore = int(pick(3));
        const size_t entries = pick(4);
        if (opts.pageEntries == 0 && opts.pageBytes == 0) link.device().card().setListPageLimit(0, entries);
    }

    // Whether Mkdir of p succeeds: its parent is there, or the console makes
    // parents and nothing but folders stands on the way.
    static bool canMkdir(const Tree& m, const std::string& p, bool parents) {
        if (p == "/" || exists(m, p)) return false;
        if (isDir(m, parentOf(p))) return true;
        if (!parents) return false;
        for (std::string up = parentOf(p); up != "/"; up = parentOf(up)) {
            if (exists(m, up) && !isDir(m, up)) return false;
        }
        return true;
    }
    static void mkdirInModel(Tree& m, const std::string& p) {
        for (std::string up = p; up != "/" && !exists(m, up); up = parentOf(up)) m[up] = Node{true, ""};
    }

    std::string randomPath() {
        std::string p;
        for (uint64_t i = 0, n = 1 + pick(3); i < n; ++i) p += "/" + name();
        return p;
    }
    std::string existing() {
        if (model.empty()) return randomPath();
        auto it = model.begin();
        std::advance(it, pick(model.size()));
        return it->first;
    }
    std::string existingDir() {
        std::vector<std::string> dirs{"/"};
        for (const auto& kv : model)
            if (kv.second.dir) dirs.push_back(kv.first);
        return dirs[pick(dirs.size())];
    }
    std::string topLevel() {
        std::vector<std::string> top = childrenOf(model, "/");
        return top.empty() ? "/a" : "/" + top[pick(top.size())];
    }
    // Mostly what is there or might be, sometimes anything, now and then the root.
    std::string anyPath() {
        const uint64_t r = pick(100);
        if (r < 4) return "/";
        if (r < 20) return randomPath();
        if (r < 60) return existing();
        return join(existingDir(), name());
    }
    // The same path as the device may be sent it: without the leading '/',
    // with a doubled '/' or a "." component.
    std::string spelled(const std::string& p) {
        if (pick(8) != 0) return p;
        if (p == "/") return pick(2) ? "" : "/.";
        switch (pick(3)) {
            case 0: return p.substr(1);
            case 1: return "/" + p;
            default: return parentOf(p) == "/" ? "/." + p : parentOf(p) + "/." + p.substr(p.rfind('/'));
        }
    }
    // On a FAT card: p with some of the components that exist in another
    // case, which must reach the same entries. A name that is to be made
    // (and with leafToo false the last component, which a put or a rename
    // may make anew in the case it is sent in) keeps its case.
    std::string recased(const std::string& p, bool leafToo) {
        if (!opts.fatNames || p == "/") return p;
        std::string out, at;
        size_t i = 1;
        while (i <= p.size()) {
            size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            std::string part = p.substr(i, j - i);
            at += "/" + part;
            const bool last = j == p.size();
            if (exists(model, at) && (leafToo || !last) && pick(2) == 0) {
                for (char& c : part)
                    if (c >= 'a' && c <= 'z') c = char(c - 0x20);
                if (part == "\xc3\xbc") part = "\xc3\x9c";  // u with diaeresis, upper case
            }
            out += "/" + part;
            i = j + 1;
        }
        return out;
    }
    std::string content() {
        bool bigThere = false;
        for (const auto& kv : model) bigThere = bigThere || kv.second.data.size() > 4096;
        // Now and then one file over a frame, so that chunks meet the model too.
        const bool big = !bigThere && pick(150) == 0;
        bigFiles += big;
        size_t n = big ? proto::kMaxPayload + 1 + pick(64) : pick(49);
        std::string s(n, '\0');
        for (auto& c : s) c = char(rng());
        return s;
    }

    Outcome done(Outcome o, const char* kind) {
        auto& t = tally[kind];
        (o.got ? t.first : t.second)++;
        if (!o.got) {
            o.reason = client.lastError();
            ++reasons[std::string(kind) + ": " + o.reason];
        }
        return o;
    }

    Outcome mkdirOp() {
        const std::string p = anyPath(), sent = spelled(recased(p, false));
        Outcome o("mkdir " + sent);
        o.want = canMkdir(model, p, opts.mkdirMakesParents);
        o.got = client.mkdir(sent);
        if (o.want) mkdirInModel(model, p);
        return done(o, "mkdir");
    }

    Outcome putFile() {
        const std::string p = anyPath(), sent = spelled(recased(p, false)), data = content();
        testutil::writeFile(src + "/file", data);
        Outcome o("put " + std::to_string(data.size()) + " bytes to " + sent);
        o.want = p != "/" && isDir(model, parentOf(p)) && !isDir(model, p);
        o.got = client.writeFile(src + "/file", sent, ProgressFn());
        if (o.want) model[p] = Node{false, data};
        return done(o, "put file");
    }

    void makeLocal(const std::string& dir, int depth) {
        for (uint64_t i = 0, n = pick(depth == 0 ? 5 : 3); i < n; ++i) {
            const std::string path = dir + "/" + name();
            if (testutil::exists(path)) continue;
            if (depth < 2 && pick(3) == 0) {
                mkdir(path.c_str(), 0755);
                makeLocal(path, depth + 1);
            } else {
                std::string data(pick(33), '\0');
                for (auto& c : data) c = char(rng());
                testutil::writeFile(path, data);
            }
        }
    }

    // What the upload walk does, in the order the host's directory stream
    // gives the entries: make or reuse the folder, then each entry in turn;
    // a refused entry fails the walk, which goes on with the next one.
    static bool uploadInModel(Tree& m, const std::string& local, const std::string& remote, bool parents) {
        struct stat st;
        if (stat(local.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            if (remote == "/" || !isDir(m, parentOf(remote)) || isDir(m, remote)) return false;
            m[remote] = Node{false, testutil::readFile(local)};
            return true;
        }
        if (!isDir(m, remote)) {
            if (!canMkdir(m, remote, parents)) return false;
            mkdirInModel(m, remote);
        }
        DIR* d = opendir(local.c_str());
        if (!d) return false;
        bool ok = true;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (!uploadInModel(m, local + "/" + n, join(remote, n), parents)) ok = false;
        }
        closedir(d);
        return ok;
    }

    Outcome putTree() {
        const std::string p = anyPath(), sent = spelled(recased(p, false)), local = src + "/tree";
        testutil::removeTree(local);
        mkdir(local.c_str(), 0755);
        makeLocal(local, 0);
        Outcome o("put tree of " + std::to_string(testutil::listTree(local).size()) + " entries to " + sent);
        Tree after = model;
        o.want = uploadInModel(after, local, p, opts.mkdirMakesParents);
        {
            testutil::Capture cap;
            o.got = uploadPath(client, local, sent);
            o.err = cap.finish().err;
        }
        // A walk that fails part way keeps what it made.
        model = after;
        return done(o, "put tree");
    }

    Outcome getFile() {
        const std::string p = anyPath(), sent = spelled(recased(p, true)), local = dl + "/keep";
        testutil::writeFile(local, "the local file before the download");
        Outcome o("get file " + sent + " over an existing local file");
        o.want = isFile(model, p);
        o.got = client.readFile(sent, local, ProgressFn());
        Tree want{{"/keep", Node{false, o.want ? model[p].data : "the local file before the download"}}};
        Tree got = snapshot(dl);
        if (got != want) o.problem = "download folder:\n" + difference(want, got);
        testutil::removeTree(local);
        return done(o, "get file");
    }

    Outcome getTree() {
        const std::string p = anyPath(), sent = spelled(recased(p, true)), local = dl + "/out";
        Outcome o("get " + sent + " (tree walk)");
        o.want = exists(model, p);
        {
            testutil::Capture cap;
            o.got = downloadPath(client, sent, local);
            o.err = cap.finish().err;
        }
        Tree want;
        if (o.want) {
            if (p == "/") {
                want["/out"] = Node{true, ""};
                for (const auto& kv : model) want["/out" + kv.first] = kv.second;
            } else {
                want = moved(model, p, "/out");
            }
        }
        Tree got = snapshot(dl);
        if (got != want) o.problem = "download folder:\n" + difference(want, got);
        testutil::removeTree(local);
        return done(o, "get tree");
    }

    Outcome mv() {
        std::string from = pick(4) ? existing() : anyPath(), to;
        const uint64_t r = pick(10);
        if (r == 0) {
            to = join(from, name());  // into itself
            if (pick(2)) to = join(to, name());
        } else if (r == 1) {
            to = parentOf(from);  // onto its own parent
        } else {
            to = pick(3) ? join(existingDir(), name()) : existing();
        }
        const std::string sentFrom = spelled(recased(from, true)), sentTo = spelled(recased(to, false));
        Outcome o("mv " + sentFrom + " " + sentTo);
        // What rename() does on the host: a file replaces a file, a folder an
        // empty folder; nothing moves into itself or onto the other kind.
        // A console may refuse any existing target instead.
        if (from == "/" || to == "/" || !exists(model, from) || !isDir(model, parentOf(to))) {
            o.want = false;
        } else if (!opts.renameReplaces && exists(model, to)) {
            o.want = false;
        } else if (from == to) {
            o.want = true;
        } else if (below(to, from)) {
            o.want = false;
        } else if (exists(model, to)) {
            const bool fromDir = isDir(model, from), toDir = isDir(model, to);
            o.want = fromDir == toDir && (!toDir || childrenOf(model, to).empty());
        } else {
            o.want = true;
        }
        o.got = client.rename(sentFrom, sentTo);
        if (o.want && from != to) {
            Tree sub = moved(model, from, to);
            eraseTree(model, from);
            eraseTree(model, to);
            model.insert(sub.begin(), sub.end());
        }
        return done(o, "mv");
    }

    Outcome rm(bool recursive, const std::string& p) {
        const std::string sent = spelled(recased(p, true));
        Outcome o(std::string(recursive ? "rm -r " : "rm ") + sent);
        o.want = p != "/" && exists(model, p) && (recursive || !isDir(model, p) || childrenOf(model, p).empty());
        o.got = client.remove(sent, recursive);
        if (o.want) eraseTree(model, p);
        return done(o, recursive ? "rm -r" : "rm");
    }

    Outcome statOp() {
        const std::string p = anyPath(), sent = spelled(recased(p, true));
        Outcome o("stat " + sent);
        o.want = exists(model, p);
        uint8_t type = 0;
        uint64_t size = 0;
        o.got = client.stat(sent, type, size);
        if (o.got && o.want) {
            const bool dir = isDir(model, p);
            if (type != (dir ? kFtTypeDir : kFtTypeFile) || (!dir && size != model[p].data.size()))
                o.problem = "stat gave type " + std::to_string(type) + " size " + std::to_string(size);
        }
        return done(o, "stat");
    }

    Outcome ls() {
        const std::string p = pick(3) ? existingDir() : anyPath(), sent = spelled(recased(p, true));
        Outcome o("ls " + sent);
        o.want = isDir(model, p);
        std::vector<FtEntry> entries;
        o.got = client.list(sent, entries);
        if (o.got && o.want) {
            Tree want, got;
            for (const auto& n : childrenOf(model, p)) {
                const Node& node = model[join(p, n)];
                want[n] = Node{node.dir, node.dir ? "" : std::to_string(node.data.size())};
            }
            for (const auto& e : entries) {
                if (got.count(e.name)) o.problem += "  listed twice: " + e.name + "\n";
                got[e.name] = Node{e.type == kFtTypeDir, e.type == kFtTypeDir ? "" : std::to_string(e.size)};
                if (e.type != kFtTypeDir && e.type != kFtTypeFile) o.problem += "  type " + std::to_string(e.type) + "\n";
            }
            if (got != want) o.problem += "listing (file sizes as text):\n" + difference(want, got);
        }
        return done(o, "ls");
    }

    // The scratch folders, made before the link opens the card.
    struct Folders {
        TempDir tmp;
        std::string card = tmp / "card", src = tmp / "src", dl = tmp / "dl";
        Folders() {
            testutil::makeDir(card);
            testutil::makeDir(src);
            testutil::makeDir(dl);
            testutil::writeFile(tmp / "outside", "beside the card");
        }
    };

    emu::CardOptions opts;
    std::mt19937_64 rng;
    Folders folders;
    TempDir& tmp = folders.tmp;
    const std::string& card = folders.card;
    const std::string& src = folders.src;
    const std::string& dl = folders.dl;
    LoopbackLink link;
    FileClient client{&link};
};

// Against the console's own choices and against the strictest ones (see
// emu::CardOptions).
class ModelRandomOps : public testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Consoles, ModelRandomOps, testing::Values("default", "strictest", "unnumbered", "fat", "fat32"));

TEST_P(ModelRandomOps, CardAndClientFollowTheModel) {
    const uint64_t seed = envNumber("TOVIRA_MODEL_SEED", 20261218);
    const uint64_t ops = envNumber("TOVIRA_MODEL_OPS", 10000);
    emu::CardOptions options;
    std::string bad;
    ASSERT_TRUE(emu::CardOptions::parse(GetParam(), options, bad)) << bad;
    RandomOps run(seed, options);
    std::deque<std::string> recent;  // the last operations, for the failure message
    size_t largest = 0;
    for (uint64_t i = 1; i <= ops; ++i) {
        Outcome o = run.step();
        recent.push_back(o.what + (o.got ? "" : "  -> failed: " + o.reason));
        if (recent.size() > 12) recent.pop_front();
        Tree card = snapshot(run.cardFolder());
        std::string problem = o.problem;
        if (o.got != o.want)
            problem += std::string("  the model says it ") + (o.want ? "succeeds" : "fails") + ", it " +
                       (o.got ? "succeeded" : "failed: " + o.reason) + "\n";
        if (card != run.model) problem += "card folder against the model:\n" + difference(run.model, card);
        if (!problem.empty()) {
            std::string history;
            for (const auto& r : recent) history += "    " + r + "\n";
            FAIL() << "seed " << seed << ", step " << i << ": " << o.what << "\n"
                   << problem << (o.err.empty() ? "" : "  standard error: " + o.err + "\n")
                   << "  the last operations:\n"
                   << history << "  replay: TOVIRA_MODEL_SEED=" << seed << " TOVIRA_MODEL_OPS=" << i
                   << " (console " << GetParam() << ")";
        }
        largest = std::max(largest, card.size());
    }
    EXPECT_EQ(run.outside(), "beside the card");
    EXPECT_EQ(run.downloads(), Tree{});

    size_t ok = 0, refused = 0;
    std::string kinds;
    for (const auto& kv : run.tally) {
        ok += kv.second.first;
        refused += kv.second.second;
        kinds += " " + kv.first + " " + std::to_string(kv.second.first) + "/" + std::to_string(kv.second.second) + ";";
    }
    std::string why;
    for (const auto& kv : run.reasons) why += "    " + kv.first + " x" + std::to_string(kv.second) + "\n";
    std::printf("seed %llu: %zu operations, %zu succeeded and %zu refused as the model said; largest card %zu entries;"
                " %zu uploads over one frame\n  succeeded/refused per kind:%s\n  refusals:\n%s",
                static_cast<unsigned long long>(seed), ok + refused, ok, refused, largest, run.bigFiles, kinds.c_str(),
                why.c_str());
}

}  // namespace
