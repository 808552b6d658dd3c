// The commands of the command-line tool. A command line is read in two
// steps: its words and options before the link is opened, so that a slip
// costs no console; then the handler runs over the connected client, prints
// its own output and failure messages and returns whether it succeeded.
#pragma once

#include <string>
#include <vector>

namespace tovira {

class FileClient;

// A command's words once its options are taken out.
struct CommandArgs {
    std::vector<std::string> names;  // every other word, in order
    bool recursive = false;          // rm --dir, -r
    bool parents = false;            // mkdir -p
};

using CommandFn = bool (*)(const CommandArgs& args, FileClient& client);

struct Command {
    const char* word;
    CommandFn run;
    const char* options;  // the option words it takes, separated by blanks
    const char* forms;    // its forms, for the line that refuses an option
};

// tovira-cli mount <folder> (cli/mount_command.cpp).
bool cmdMount(const CommandArgs& args, FileClient& client);

// The command named by word, or null.
const Command* findCommand(const std::string& word);

// Reads the words after the command word: the command's options anywhere
// before "--", every other word a name. A word that starts with '-' and is
// not one of its options is refused with one line (nothing else printed).
bool readArgs(const Command& command, int argc, char* argv[], CommandArgs& args);

}  // namespace tovira
