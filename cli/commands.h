// The command table of the command-line tool. A command line is read in two
// steps: its words and options before the link is opened (cli/args.h), so
// that a slip costs no console; then the handler (cli/handlers.h) runs over
// the connected client, prints its own output and failure messages and
// returns whether it succeeded.
#pragma once

#include <cstddef>
#include <string>

#include "cli/args.h"

namespace tovira {

class FileClient;
class UsbLink;

using CommandFn = bool (*)(const CommandArgs& args, FileClient& client);
// A command that opens no console; usb is null on a run over another link.
using ConsolesFn = bool (*)(const CommandArgs& args, UsbLink* usb);

// The most options one command takes; raised when a row needs more.
inline constexpr size_t kMostOptions = 2;

// One row of the table: everything the tool, its tests and the shell
// completions (made from the table when the tool is built) know of a
// command.
struct Command {
    const char* word;
    CommandFn run;                  // null when consoles runs instead
    Option options[kMostOptions];   // the option words it takes; a place left over has none
    const char* forms;              // its forms, for the line that refuses an option
    ConsolesFn consoles = nullptr;  // a command about the consoles themselves, run with none opened
};

// An option of the whole run, before the command word, with the value
// after it.
struct ToolOption {
    const char* word;
    const char* longWord;
    // What its value is, for the completions: a name as the command of
    // this word prints them ("devices").
    const char* valuesFrom;
};
// Rows of one of the tables, as a range.
template <typename Row>
struct Rows {
    const Row* first;
    size_t count;
    const Row* begin() const { return first; }
    const Row* end() const { return first + count; }
};
using ToolOptionRows = Rows<ToolOption>;
ToolOptionRows toolOptions();

// The environment variable that chooses the console when -s is not given.
inline constexpr char kDeviceVariable[] = "TOVIRA_DEVICE";

// The rows, in the order they are looked up.
using CommandRows = Rows<Command>;
CommandRows allCommands();

// The words answered before any link activity: the usage, and the version.
inline constexpr const char* kHelpWords[] = {"help", "-h", "--help"};
inline constexpr const char* kVersionWords[] = {"version", "--version"};

// The command named by word, or null; a word matches only when it is equal.
const Command* findCommand(const std::string& word);

// The option of command that word is, or null.
const Option* findOption(const Command& command, const std::string& word);

}  // namespace tovira
