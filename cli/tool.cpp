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
        // A large file the link cuts short goes on where it stopped next
        // time, unless the command says not to (which also sweeps what was kept).
        FileClient::Resume resume;
        resume.keep = !args.noResume;
        resume.dropKept = args.noResume;
        client->setResume(resume);
        ok = command->run(args, *client);
        // The link goes first; the client never outlives it in use.
        link.close();
        client.reset();
    }
    return finish(ok);
}

}  // namespace tovira
