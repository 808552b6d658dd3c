// tovira-cli ls [remote]...: folders' listings and files' lines, as ls
// lays them out.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/paths.h"
#include "cli/patterns.h"
#include "cli/streams.h"
#include "cli/terminal.h"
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
// name themselves in their failure lines.
bool listOne(FileClient& client, const std::string& path, bool several, LsOutput& out) {
    std::vector<FtEntry> entries;
    if (client.list(path, entries)) {
        printListing(path, entries, out);
        return true;
    }
    std::string reason = client.lastError();
    // The console refuses to list a file; its Stat tells what it is.
    if (client.lastFailureWasRefusal()) {
        uint8_t type = 0;
        uint64_t size = 0;
        if (client.stat(path, type, size) && type != kFtTypeDir) {
            out.beginFile();
            printFileLine(path, size);
            return true;
        }
    }
    if (several) {
        printError(msg::kListFailed, path.c_str(), reason.c_str());
    } else {
        printError(msg::kListFailedOne, reason.c_str());
    }
    return false;
}

}  // namespace

bool cmdLs(const CommandArgs& args, FileClient& client) {
    std::vector<std::string> words = args.names;
    if (words.empty()) words.push_back("/");
    const bool several = words.size() > 1 || anyPattern(words);
    bool ok = true;
    LsOutput out;
    for (const std::string& w : words) {
        if (client.cancelled()) return false;
        const std::string path = normRemote(w);
        if (!hasRemotePattern(path)) {
            if (!listOne(client, path, several, out)) ok = false;
            continue;
        }
        std::vector<Match> matches;
        if (!expandPattern(client, path, matches)) {
            ok = false;
            continue;
        }
        // The folder's listing has told each match's type and size.
        for (const Match& m : matches) {
            if (client.cancelled()) return false;
            if (m.entry.type == kFtTypeDir) {
                if (!listOne(client, m.path, true, out)) ok = false;
            } else {
                out.beginFile();
                printFileLine(m.path, m.entry.size);
            }
        }
    }
    return ok;
}

}  // namespace tovira
