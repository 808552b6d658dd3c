#include "cli/tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/messages.h"
#include "cli/streams.h"
#include "cli/terminal.h"
#include "client/file_client.h"
#include "link/link.h"

namespace tovira {

#ifndef TOVIRA_VERSION
#define TOVIRA_VERSION "unknown"  // the build names the project's version
#endif

namespace {

template <size_t N>
bool isOneOf(const std::string& word, const char* const (&words)[N]) {
    for (const char* w : words) {
        if (word == w) return true;
    }
    return false;
}

bool isHelpWord(const std::string& word) { return isOneOf(word, kHelpWords); }
bool isVersionWord(const std::string& word) { return isOneOf(word, kVersionWords); }

bool isToolOption(const std::string& word) {
    for (const ToolOption& o : toolOptions()) {
        if (word == o.word || word == o.longWord) return true;
    }
    return false;
}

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

int runTool(int argc, char* argv[], Link& link, UsbLink* usb) {
    const TerminalsKnown terminals;
    // The console chosen for the run: -s NAME before the command word, else
    // the environment's. The words after it are read as a command line of
    // their own.
    std::string chosen;
    if (argc > 1 && isToolOption(argv[1])) {
        if (argc < 3 || argv[2][0] == '\0') {
            printError(msg::kConsoleNameMissing, argv[1]);
            return finish(false);
        }
        chosen = argv[2];
        argc -= 2;
        argv += 2;
    } else if (const char* named = std::getenv(kDeviceVariable)) {
        chosen = named;
    }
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
    if (command->consoles) return finish(command->consoles(args, usb));
    // With several consoles attached, none is taken unless chosen: a
    // command meant for one must never reach the other.
    if (usb != nullptr) usb->setDeviceFilter({chosen, true});
    link.setQuietAtOpen(!firstRequestOnlyLooks(word));
    if (!link.open()) {
        // The link's text and hint are the tool's own, lines and all.
        const bool several = usb != nullptr && usb->found() == UsbLink::Found::several;
        printToolError(several ? msg::kChooseConsole : msg::kConnectFailed, link.lastError());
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
