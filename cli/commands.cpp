/*
 * Holds the static tables of commands and options and finds words in them by linear search.
 * Callers get pointers and ranges into these arrays, so results last for the whole run and are
 * never freed. A caller has to check which of run and consoles is set before calling it, as
 * devices has no run.
 */
#include "cli/commands.h"

#include "cli/handlers.h"
#include "cli/messages.h"

namespace tovira {

namespace {

// Rows that stop at forms leave consoles null by its default.
const Command kCommands[] = {
    {"ls", cmdLs, {}, msg::kFormsLs},
    {"get", cmdGet, {{"--no-resume", &CommandArgs::noResume}}, msg::kFormsGet},
    {"put", cmdPut, {{"--no-resume", &CommandArgs::noResume}}, msg::kFormsPut},
    {"nro", cmdNro, {}, msg::kFormsNro},
    {"mkdir", cmdMkdir, {{"-p", &CommandArgs::parents}}, msg::kFormsMkdir},
    {"rm", cmdRm, {{"--dir", &CommandArgs::recursive}, {"-r", &CommandArgs::recursive}}, msg::kFormsRm},
    {"mv", cmdMv, {}, msg::kFormsMv},
    // Output is always in GB; -h is taken, as df users type it by habit.
    {"df", cmdDf, {{"-h", nullptr}}, msg::kFormsDf},
    {"mount", cmdMount, {}, msg::kFormsMount},
    {"devices", nullptr, {}, msg::kFormsDevices, cmdDevices},
};

// -s chooses which console a run opens.
const ToolOption kToolOptions[] = {
    {"-s", "--serial", "devices"},
};

}  // namespace

CommandRows allCommands() { return {kCommands, sizeof kCommands / sizeof kCommands[0]}; }

ToolOptionRows toolOptions() { return {kToolOptions, sizeof kToolOptions / sizeof kToolOptions[0]}; }

const Command* findCommand(const std::string& word) {
    for (const Command& c : kCommands) {
        if (word == c.word) return &c;
    }
    return nullptr;
}

const Option* findOption(const Command& command, const std::string& word) {
    for (const Option& o : command.options) {
        // Places a row leaves over have a null word, which must be tested before the comparison,
        // since comparing a std::string with null is undefined.
        if (o.word && word == o.word) return &o;
    }
    return nullptr;
}

}  // namespace tovira
