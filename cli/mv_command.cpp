// tovira-cli mv <old> <new>: one entry renamed or moved on the card.
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/paths.h"
#include "cli/streams.h"
#include "client/file_client.h"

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
    if (const Result r = client.rename(from, to); !r) {
        printError(msg::kRenameFailed, r.text().c_str());
        return false;
    }
    return true;
}

}  // namespace tovira
