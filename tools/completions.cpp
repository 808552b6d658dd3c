// tovira-completions TEMPLATE OUTPUT: writes TEMPLATE to OUTPUT with the
// word lists of the command table (cli/commands.cpp) in place of its
// @TOVIRA_...@ marks, so that the shell completions offer what the tool
// takes and nothing else. Run by the build; never installed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"

using namespace tovira;

namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// A word in single quotes, for either shell.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The options of a row that change something; df -h, taken by habit,
// offers nothing.
std::vector<std::string> offeredOptions(const Command& c) {
    std::vector<std::string> words;
    for (const Option& o : c.options) {
        if (o.word && o.sets) words.push_back(o.word);
    }
    return words;
}

// Each word in quotes of its own, for an array.
std::string quotedWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + quoted(w);
    return text;
}

std::map<std::string, std::string> marks() {
    std::vector<std::string> commands, first, valued;
    std::string zshCommands, bashOptions, zshOptions;
    for (const Command& c : allCommands()) {
        commands.push_back(c.word);
        zshCommands += "    " + quoted(std::string(c.word) + ":" + c.forms) + "\n";
        const std::vector<std::string> options = offeredOptions(c);
        if (options.empty()) continue;
        bashOptions += "        " + std::string(c.word) + ") echo " + quoted(joined(options)) + " ;;\n";
        zshOptions += "    " + std::string(c.word) + " " + quoted(joined(options)) + "\n";
    }
    // help and version are command words too; their other spellings are
    // options before any command.
    auto answered = [&](const char* const* words, size_t n, const std::string& about) {
        for (size_t i = 0; i < n; ++i) {
            const std::string w = words[i];
            if (w[0] == '-') {
                first.push_back(w);
                continue;
            }
            commands.push_back(w);
            zshCommands += "    " + quoted(w + ":tovira-cli " + about) + "\n";
        }
    };
    answered(kHelpWords, std::size(kHelpWords), "--help");
    answered(kVersionWords, std::size(kVersionWords), "--version");
    for (const ToolOption& o : toolOptions()) {
        for (const char* w : {o.word, o.longWord}) {
            first.push_back(w);
            if (o.valuesFrom) valued.push_back(w);
        }
    }
    return {
        {"@TOVIRA_COMMAND_WORDS_QUOTED@", quoted(joined(commands))},
        {"@TOVIRA_FIRST_OPTIONS_QUOTED@", quoted(joined(first))},
        {"@TOVIRA_VALUE_OPTIONS_QUOTED@", quoted(joined(valued))},
        {"@TOVIRA_FIRST_OPTIONS_WORDS@", quotedWords(first)},
        {"@TOVIRA_VALUE_OPTIONS_WORDS@", quotedWords(valued)},
        {"@TOVIRA_BASH_OPTIONS@", bashOptions},
        {"@TOVIRA_ZSH_COMMANDS@", zshCommands},
        {"@TOVIRA_ZSH_OPTIONS@", zshOptions},
    };
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fputs("usage: tovira-completions TEMPLATE OUTPUT\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "tovira-completions: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string out = text.str();
    for (const auto& m : marks()) {
        // A mark alone on its line takes the whole line, its lines ending
        // in their own newlines.
        for (size_t at; (at = out.find(m.first)) != std::string::npos;) {
            size_t from = at, to = at + m.first.size();
            const bool ownLine = (from == 0 || out[from - 1] == '\n') && to < out.size() && out[to] == '\n';
            if (ownLine) ++to;
            out.replace(from, to - from, m.second);
        }
    }
    if (out.find("@TOVIRA_") != std::string::npos) {
        std::fprintf(stderr, "tovira-completions: a mark of %s is not known\n", argv[1]);
        return 1;
    }
    // Written whole or not at all: a build that stops halfway leaves no
    // half a completion behind.
    const std::string part = std::string(argv[2]) + ".part";
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    f << out;
    f.close();
    if (!f || std::rename(part.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "tovira-completions: cannot write %s\n", argv[2]);
        std::remove(part.c_str());
        return 1;
    }
    return 0;
}
