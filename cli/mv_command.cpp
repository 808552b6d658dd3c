// tovira-cli mv <old> <new>: one entry renamed or moved on the card.
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/hints.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "client/file_client.h"
#include "posix/format.h"

namespace tovira {

namespace {

// A rename between two spellings that a card may take for one entry (case,
// NFC and NFD). A FAT driver (Linux's among them) may take it for no change
// at all and still report success, so it goes through a name of the tool's
// own, and the listing afterwards has to show the new spelling.
bool renameSpelling(FileClient& client, const std::string& from, const std::string& to) {
    const std::string temp = FileClient::renameNameFor(to);
    if (const Result r = client.rename(from, temp); !r) {
        // Without an answer the console may have renamed it all the same.
        if (!r.wasRefusal()) (void)client.rename(temp, from);
        printError(msg::kRenameFailed, r.text().c_str());
        return false;
    }
    if (const Result r = client.rename(temp, to); !r) {
        // Back under its old name, or the line says where it is.
        if (client.rename(temp, from)) {
            printError(msg::kRenameFailed, r.text().c_str());
        } else {
            printError(msg::kRenameLeftAt, r.text().c_str(), temp.c_str());
        }
        return false;
    }
    std::vector<FtEntry> entries;
    if (const Result r = client.list(parentDir(to), entries); !r) {
        printError(msg::kRenameUnconfirmed, to.c_str(), r.text().c_str());
        return false;
    }
    const std::string name = baseName(to);
    for (const FtEntry& e : entries) {
        if (e.name == name) return true;
    }
    printError(msg::kRenameUnchanged, to.c_str());
    return false;
}

}  // namespace

bool cmdMv(const CommandArgs& args, FileClient& client) {
    if (!enoughNames(args, 2)) return false;
    if (args.names.size() > 2) return refuse(msg::kMvTwoPaths);
    const std::string from = normRemote(args.names[0]);
    const std::string to = normRemote(args.names[1]);
    if (from != to && nameKey(from) == nameKey(to)) return renameSpelling(client, from, to);
    const Result r = client.rename(from, to);
    if (r) return true;
    // Refused onto a folder: the entry goes inside it, as mv puts it. One
    // Stat after the refusal tells, so a plain rename costs nothing more.
    // Anything else there is in the way.
    uint8_t type = 0;
    uint64_t size = 0;
    const std::string name = baseName(from);
    std::string hint;
    if (r.wasRefusal() && client.stat(to, type, size)) {
        const std::string inside = joinRemote(to, name);
        // Already there (or no name to take inside): nothing would move.
        if (type == kFtTypeDir && !name.empty() && inside != from) {
            if (nameKey(inside) == nameKey(from)) return renameSpelling(client, from, inside);
            const Result moved = client.rename(from, inside);
            if (moved) return true;
            hint = moved.wasRefusal() ? existsHint(client, inside, false) : std::string();
            printError(msg::kRenameFailedHinted, moved.text().c_str(), hint.c_str());
            return false;
        }
        if (type != kFtTypeDir) hint = formatted(msg::kHintExists, to.c_str());
    }
    printError(msg::kRenameFailedHinted, r.text().c_str(), hint.c_str());
    return false;
}

}  // namespace tovira
