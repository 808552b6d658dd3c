#include "cli/tool.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "client/file_client.h"
#include "link/link.h"

namespace tovira {

#ifndef TOVIRA_VERSION
#define TOVIRA_VERSION "unknown"  // the build names the project's version
#endif

namespace {

struct Command {
    const char* word;
    CommandFn run;
};

// Looked up in this order; a word matches only when it is equal.
const Command kCommands[] = {
    {"ls", cmdLs},       {"get", cmdGet}, {"put", cmdPut}, {"nro", cmdNro},
    {"mkdir", cmdMkdir}, {"rm", cmdRm},   {"mv", cmdMv},   {"df", cmdDf},
};

bool isHelpWord(const std::string& word) { return word == "-h" || word == "--help" || word == "help"; }
bool isVersionWord(const std::string& word) { return word == "--version" || word == "version"; }

bool dispatch(const std::string& word, int argc, char* argv[], FileClient& client) {
    for (const Command& c : kCommands) {
        if (word == c.word) return c.run(argc, argv, client);
    }
    printError("未知命令: %s\n\n", word.c_str());
    printUsage();
    return false;
}

int finish(bool ok) {
    std::fflush(stdout);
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
        std::printf("tovira-cli %s\n", TOVIRA_VERSION);
        return finish(true);
    }
    if (!link.open()) {
        // The link's text and hint are the tool's own, lines and all.
        printToolError("连接 Switch 失败: %s\n", link.lastError());
        return finish(false);
    }
    bool ok = false;
    {
        InterruptScope interrupts;
        auto client = std::make_unique<FileClient>(&link);
        client->setCancelFlag(&cancelFlag());
        ok = dispatch(word, argc, argv, *client);
        // The link goes first; the client never outlives it in use.
        link.close();
        client.reset();
    }
    return finish(ok);
}

}  // namespace tovira
