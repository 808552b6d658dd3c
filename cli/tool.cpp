#include "cli/tool.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/messages.h"
#include "cli/streams.h"
#include "client/file_client.h"
#include "link/link.h"

namespace tovira {

#ifndef TOVIRA_VERSION
#define TOVIRA_VERSION "unknown"  // the build names the project's version
#endif

namespace {

bool isHelpWord(const std::string& word) { return word == "-h" || word == "--help" || word == "help"; }
bool isVersionWord(const std::string& word) { return word == "--version" || word == "version"; }

// Commands whose first request only looks (a Stat, List or StatFs): sent
// again should its answer not come back as its own, it does no harm, so the
// link need not first wait for the file channel to fall quiet. The others
// change the card with theirs, or soon after, and keep that wait.
bool firstRequestOnlyLooks(const std::string& word) {
    return word == "ls" || word == "get" || word == "put" || word == "nro" || word == "df" || word == "mount";
}

int finish(bool ok) {
    if (!finishStandardOutput()) return 1;
    return ok ? 0 : 1;
}

}  // namespace

int runTool(int argc, char* argv[], Link& link) {
    if (argc <= 1) {
        printUsage();
        return finish(false);
    }
    const std::string word = argv[1];
    // Answered before any link activity, so help and the version work with
    // no console.
    if (isHelpWord(word)) {
        printUsage();
        return finish(true);
    }
    if (isVersionWord(word)) {
        std::printf(msg::kVersion, TOVIRA_VERSION);
        return finish(true);
    }
    // The words are read before the link is opened: a slip costs no console.
    const Command* command = findCommand(word);
    if (!command) {
        printError(msg::kUnknownCommand, word.c_str());
        printUsage();
        return finish(false);
    }
    CommandArgs args;
    if (!readArgs(*command, argc, argv, args)) return finish(false);
    link.setQuietAtOpen(!firstRequestOnlyLooks(word));
    if (!link.open()) {
        // The link's text and hint are the tool's own, lines and all.
        printToolError(msg::kConnectFailed, link.lastError());
        return finish(false);
    }
    bool ok = false;
    {
        InterruptScope interrupts;
        auto client = std::make_unique<FileClient>(&link);
        client->setCancelFlag(&cancelFlag());
        ok = command->run(args, *client);
        // The link goes first; the client never outlives it in use.
        link.close();
        client.reset();
    }
    return finish(ok);
}

}  // namespace tovira
