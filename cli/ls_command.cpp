// tovira-cli ls [remote]...: folders' listings and files' lines, as ls
// lays them out.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/hints.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/patterns.h"
#include "cli/streams.h"
#include "cli/terminal.h"
#include "cli/walk.h"
#include "client/file_client.h"

namespace tovira {

namespace {

// A remote path as it is written in a file's line of ls.
void printFileLine(const std::string& path, uint64_t size) {
    std::printf(msg::kListSize, static_cast<unsigned long long>(size));
    writeName(path, stdout);
    std::fputc('\n', stdout);
}

// What ls has printed so far: listings are set apart by a blank line, the
// lines of files in a row stay together, as ls does.
struct LsOutput {
    bool printed = false;
    bool lastWasFile = false;
    void beginListing() {
        if (printed) std::fputc('\n', stdout);
        printed = true;
        lastWasFile = false;
    }
    void beginFile() {
        if (printed && !lastWasFile) std::fputc('\n', stdout);
        printed = true;
        lastWasFile = true;
    }
};

void printListing(const std::string& path, const std::vector<FtEntry>& entries, LsOutput& out) {
    out.beginListing();
    std::printf(msg::kListHeader, path.c_str());
    for (const FtEntry& e : entries) {
        if (e.type == kFtTypeDir) {
            std::fputs(msg::kListDirMark, stdout);
        } else {
            std::printf(msg::kListSize, static_cast<unsigned long long>(e.size));
        }
        writeName(e.name, stdout);
        std::fputc('\n', stdout);
    }
    std::printf(msg::kListCount, entries.size());
}

// One path of ls: a folder's listing, or the line of a file. Several paths
// name themselves in their failure lines. Step::Stop where an exchange
// failed (endsCommand).
Step listOne(FileClient& client, const std::string& path, bool several, LsOutput& out) {
    std::vector<FtEntry> entries;
    const Result listed = client.list(path, entries);
    if (listed) {
        printListing(path, entries, out);
        return Step::Done;
    }
    // The console refuses to list a file; its Stat tells what it is.
    Result looked;
    if (listed.wasRefusal()) {
        uint8_t type = 0;
        uint64_t size = 0;
        looked = client.stat(path, type, size);
        if (looked && type != kFtTypeDir) {
            out.beginFile();
            printFileLine(path, size);
            return Step::Done;
        }
    }
    if (several) {
        printError(msg::kListFailed, path.c_str(), listed.text().c_str());
    } else {
        // A refusal is about the path, which the line then names.
        const std::string hint = pathHint(path, !listed.wasRefusal());
        printError(msg::kListFailedOneHinted, listed.text().c_str(), hint.c_str());
    }
    return endsCommand(listed) || endsCommand(looked) ? Step::Stop : Step::Failed;
}

// Said once, for the first path left unlisted at Ctrl-C.
void sayCancelled(const std::string& path, bool several) {
    if (several) {
        printError(msg::kListFailed, path.c_str(), msg::kCancelled);
    } else {
        printError(msg::kListFailedOne, msg::kCancelled);
    }
}

}  // namespace

bool cmdLs(const CommandArgs& args, FileClient& client) {
    std::vector<std::string> words = args.names;
    if (words.empty()) words.push_back("/");
    const bool several = words.size() > 1 || anyPattern(words);
    bool ok = true;
    LsOutput out;
    for (const std::string& w : words) {
        const std::string path = normRemote(w);
        if (client.cancelled()) {
            sayCancelled(path, several);
            return false;
        }
        if (!hasRemotePattern(path)) {
            const Step step = listOne(client, path, several, out);
            if (step == Step::Stop) return false;
            if (step != Step::Done) ok = false;
            continue;
        }
        std::vector<Match> matches;
        const Step expanded = expandPattern(client, path, matches);
        if (expanded == Step::Stop) return false;
        if (expanded != Step::Done) {
            ok = false;
            continue;
        }
        // The folder's listing has told each match's type and size.
        for (const Match& m : matches) {
            if (client.cancelled()) {
                sayCancelled(m.path, true);
                return false;
            }
            if (m.entry.type == kFtTypeDir) {
                const Step step = listOne(client, m.path, true, out);
                if (step == Step::Stop) return false;
                if (step != Step::Done) ok = false;
            } else {
                out.beginFile();
                printFileLine(m.path, m.entry.size);
            }
        }
    }
    return ok;
}

}  // namespace tovira
