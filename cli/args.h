// Reading a command's words: its options, declared by its row of the
// command table (cli/commands.cpp), anywhere before "--", every other word
// a name. Read before the link is opened, so that a slip costs no console.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tovira {

struct Command;

// A command's words once its options are taken out.
struct CommandArgs {
    std::vector<std::string> names;  // every other word, in order
    bool recursive = false;          // rm --dir, -r
    bool parents = false;            // mkdir -p
    bool noResume = false;           // get, put --no-resume
};

// An option word and the switch of CommandArgs it turns on. An option with
// no switch is taken and changes nothing (df -h, typed by habit); the
// completions leave it out, having nothing to offer by it.
struct Option {
    const char* word;
    bool CommandArgs::*sets;
};

// Fills args from the words after the command word. A word that starts
// with '-' and is not one of the command's options is refused with one line
// (nothing else printed).
bool readArgs(const Command& command, int argc, char* argv[], CommandArgs& args);

// Whether args has at least least names; prints the usage when it has not.
// Each handler tests its own word count.
bool enoughNames(const CommandArgs& args, size_t least);

// Ends with a clear line (text and a newline) where the role of a word
// would be a guess; returns false.
bool refuse(const char* text);

}  // namespace tovira
