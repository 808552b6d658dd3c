/*
 * Sorts the words after the command word into names and switches, giving up at the first option
 * the command's row doesn't declare. Matches come from findOption and set bools in the caller's
 * CommandArgs, which may be partly filled when the result is false. The two small helpers print
 * and return false, so a handler can return their result directly.
 */
#include "cli/args.h"

#include <cstring>

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/streams.h"

namespace tovira {

bool readArgs(const Command& command, int argc, char* argv[], CommandArgs& args) {
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        // Only the first "--" is dropped: in "rm -- -- -r" the second "--" and "-r" both become
        // names.
        if (options && word == "--") {
            options = false;
            continue;
        }
        // "-" alone is a name, as it is for cp.
        if (!options || word.size() < 2 || word[0] != '-') {
            args.names.push_back(word);
            continue;
        }
        const Option* option = findOption(command, word);
        if (!option) {
            // Forms that are the word alone take no names: no "--" to tell of.
            const bool takesNames = std::strcmp(command.forms, command.word) != 0;
            printError(takesNames ? msg::kUnknownOption : msg::kUnknownOptionNoNames, command.word, word.c_str(),
                       command.forms);
            return false;
        }
        if (option->sets) args.*option->sets = true;
    }
    return true;
}

bool enoughNames(const CommandArgs& args, size_t least) {
    if (args.names.size() >= least) return true;
    printUsage();
    return false;
}

bool refuse(const char* text) {
    printError("%s\n", text);
    return false;
}

}  // namespace tovira
