// The command table against everything else that names its commands: the
// options each row declares are the ones read (and no others), the shell
// completions offer the rows' words and options, the man page has an entry
// for every row with its options, and the usage text names no command the
// table lacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "support/cli_texts.h"
#include "support/test_util.h"

using namespace tovira;

namespace {

using Words = std::set<std::string>;

// A file of the source tree, found from where this file was compiled.
std::string sourceFile(const std::string& rel) {
    const std::string here = __FILE__;
    const std::string tail = "tests/cli_commands_test.cpp";
    EXPECT_GE(here.size(), tail.size());
    return here.substr(0, here.size() - tail.size()) + rel;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Words rowWords() {
    Words words;
    for (const Command& c : allCommands()) words.insert(c.word);
    return words;
}

// The options a row declares; offered only those that change something.
Words rowOptions(const Command& c, bool offeredOnly) {
    Words words;
    for (const Option& o : c.options) {
        if (o.word && (!offeredOnly || o.sets)) words.insert(o.word);
    }
    return words;
}

std::string joined(const Words& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return "[" + text + "]";
}

// What readArgs made of the words after the command word, and what it
// printed on standard error.
struct Read {
    bool ok = false;
    CommandArgs args;
    std::string err;
};

Read readWords(const Command& command, const std::vector<std::string>& words) {
    std::vector<std::string> all{"tovira-cli", command.word};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : all) argv.push_back(&w[0]);
    Read r;
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return r;
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(fileno(f), 2);
    r.ok = readArgs(command, int(argv.size()), argv.data(), r.args);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    r.err = testutil::readStream(f);
    std::fclose(f);
    return r;
}

// Every option the tool takes and what it turns on, spelled out here: a row
// that gains, loses or changes an option fails until this table follows.
struct WantOption {
    const char* command;
    const char* option;
    bool recursive;
    bool parents;
    bool noResume = false;
};
const WantOption kWantOptions[] = {
    {"mkdir", "-p", false, true},
    {"rm", "--dir", true, false},
    {"rm", "-r", true, false},
    {"df", "-h", false, false},  // taken, and changes nothing
    {"get", "--no-resume", false, false, true},
    {"put", "--no-resume", false, false, true},
};

const WantOption* wantOption(const std::string& command, const std::string& option) {
    for (const WantOption& w : kWantOptions) {
        if (command == w.command && option == w.option) return &w;
    }
    return nullptr;
}

TEST(CliCommands, OptionsSetTheirSwitchOnly) {
    for (const WantOption& w : kWantOptions) {
        const Command* c = findCommand(w.command);
        ASSERT_NE(c, nullptr) << w.command;
        EXPECT_EQ(rowOptions(*c, false).count(w.option), 1u) << w.command << " " << w.option;
    }
    // Each option of the table, and words that are options of none.
    Words tried = {"-l", "-d", "-f", "--force", "--parents", "--recursive", "--help", "-x", "-rf"};
    for (const Command& c : allCommands()) {
        for (const std::string& o : rowOptions(c, false)) {
            EXPECT_NE(wantOption(c.word, o), nullptr) << c.word << " " << o << " is not spelled out above";
            tried.insert(o);
        }
    }
    for (const Command& c : allCommands()) {
        for (const std::string& o : tried) {
            SCOPED_TRACE(std::string(c.word) + " " + o);
            const WantOption* want = wantOption(c.word, o);
            const Read before = readWords(c, {o, "a", "b"});
            const Read after = readWords(c, {"a", "b", o});
            if (!want) {
                // A command that takes no names is not told of "--".
                const char* format = std::string(c.forms) == c.word ? msg::kUnknownOptionNoNames : msg::kUnknownOption;
                const std::string refused = testutil::texts::line(format, c.word, o.c_str(), c.forms);
                EXPECT_FALSE(before.ok);
                EXPECT_EQ(before.err, refused);
                EXPECT_FALSE(after.ok);
                EXPECT_EQ(after.err, refused);
            } else {
                for (const Read& r : {before, after}) {
                    EXPECT_TRUE(r.ok);
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.args.names, (std::vector<std::string>{"a", "b"}));
                    EXPECT_EQ(r.args.recursive, want->recursive);
                    EXPECT_EQ(r.args.parents, want->parents);
                    EXPECT_EQ(r.args.noResume, want->noResume);
                }
            }
            // After "--", and as "-" alone, a word is a name.
            const Read named = readWords(c, {"--", o, "-"});
            EXPECT_TRUE(named.ok);
            EXPECT_EQ(named.err, "");
            EXPECT_EQ(named.args.names, (std::vector<std::string>{o, "-"}));
            EXPECT_FALSE(named.args.recursive);
            EXPECT_FALSE(named.args.parents);
            EXPECT_FALSE(named.args.noResume);
        }
    }
}

// A completion as the build wrote it from the command table.
std::string completionFile(const std::string& name) {
#ifdef TOVIRA_COMPLETIONS_DIR
    return std::string(TOVIRA_COMPLETIONS_DIR) + "/" + name;
#else
    ADD_FAILURE() << "the build wrote no completions";
    return name;
#endif
}

// Where bash is, from PATH.
std::string findBash() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/bin:/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string bash = dir + "/bash";
        if (!dir.empty() && ::access(bash.c_str(), X_OK) == 0) return bash;
    }
    return "/bin/bash";
}

// What the bash completion offers for a command line whose last word is
// the one being completed, run in an empty folder (no local names).
Words bashCompletes(const std::vector<std::string>& line) {
    static const std::string bash = findBash();
    const char* script =
        ". \"$1\"; shift\n"
        "compopt() { :; }\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
        "COMPREPLY=()\n"
        "_tovira_cli tovira-cli \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "[ ${#COMPREPLY[@]} = 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::vector<std::string> argv{bash, "--norc", "--noprofile", "-c", script, "bash",
                                  completionFile("tovira-cli.bash")};
    argv.insert(argv.end(), line.begin(), line.end());
    testutil::TempDir empty;
    const testutil::RunResult r = testutil::runProgram(argv, empty.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Words words;
    for (const std::string& w : linesOf(r.out)) words.insert(w);
    return words;
}

// The zsh completion as the test reads it: the command words of its
// tcommands array, the tool's own options of its first array, and for each
// command the options of its toptions array.
struct ZshWords {
    Words commands;
    Words first;
    std::map<std::string, Words> options;
};

ZshWords readZsh(const std::string& text) {
    ZshWords z;
    const std::regex commandLine(R"(^\s*'([^':]+):)");
    const std::regex optionLine(R"(^\s*(\S+) '([^']*)'$)");
    const std::regex quotedWord(R"('([^']*)')");
    std::string array;  // the array being read
    for (const std::string& line : linesOf(text)) {
        std::smatch m;
        if (line.find("first=(") != std::string::npos) {
            const std::string list = line.substr(line.find('('));
            for (auto it = std::sregex_iterator(list.begin(), list.end(), quotedWord); it != std::sregex_iterator();
                 ++it) {
                z.first.insert((*it)[1]);
            }
            continue;
        }
        if (line.find("commands=(") != std::string::npos || line.find("options=(") != std::string::npos) {
            array = line.substr(0, line.find('='));
            array.erase(0, array.find_first_not_of(' '));
            continue;
        }
        if (array.empty()) continue;
        if (line.find(')') != std::string::npos && line.find('\'') == std::string::npos) {
            array.clear();
        } else if (array == "tcommands" && std::regex_search(line, m, commandLine)) {
            z.commands.insert(m[1]);
        } else if (array == "toptions" && std::regex_match(line, m, optionLine)) {
            std::istringstream words(m[2].str());
            for (std::string w; words >> w;) z.options[m[1]].insert(w);
        }
    }
    return z;
}

TEST(CliCommands, CompletionsAgreeWithTheRows) {
    // The command words, help and version among them; the tool's own
    // options before any command.
    Words commands = rowWords();
    Words first;
    for (const char* const* words : {std::begin(kHelpWords), std::begin(kVersionWords)}) {
        const size_t n = words == std::begin(kHelpWords) ? std::size(kHelpWords) : std::size(kVersionWords);
        for (size_t i = 0; i < n; ++i) (words[i][0] == '-' ? first : commands).insert(words[i]);
    }
    // Each spelling of the tool's own options, and whether a value follows it.
    struct Spelling {
        const char* word;
        bool value;
    };
    std::vector<Spelling> spellings;
    for (const ToolOption& o : toolOptions()) {
        for (const char* w : {o.word, o.longWord}) spellings.push_back({w, o.valuesFrom != nullptr});
    }
    for (const Spelling& g : spellings) first.insert(g.word);
    for (const char* w : {"ls", "get", "put", "nro", "mkdir", "rm", "mv", "df", "mount", "help", "version"}) {
        EXPECT_EQ(commands.count(w), 1u) << w << " is not among the words the tool takes";
    }
    EXPECT_EQ(joined(bashCompletes({"tovira-cli", ""})), joined(commands)) << "bash: the command words";
    EXPECT_EQ(joined(bashCompletes({"tovira-cli", "-"})), joined(first)) << "bash: the tool's own options";
    const ZshWords zsh = readZsh(testutil::readFile(completionFile("_tovira-cli")));
    EXPECT_EQ(joined(zsh.commands), joined(commands)) << "zsh: the command words";
    EXPECT_EQ(joined(zsh.first), joined(first)) << "zsh: the tool's own options";
    // After the tool's own options, and the value of those that take one,
    // the command words again.
    for (const Spelling& g : spellings) {
        SCOPED_TRACE(g.word);
        std::vector<std::string> line{"tovira-cli", g.word};
        if (g.value) {
            EXPECT_EQ(joined(bashCompletes({"tovira-cli", g.word, ""})), "[]") << "bash: the value of " << g.word;
            line.push_back("NAME");
        }
        line.push_back("");
        EXPECT_EQ(joined(bashCompletes(line)), joined(commands)) << "bash: after " << g.word;
        line.back() = "mkdir";
        line.push_back("-");
        EXPECT_EQ(joined(bashCompletes(line)), joined(Words{"--", "-p"})) << "bash: mkdir after " << g.word;
    }

    for (const Command& c : allCommands()) {
        SCOPED_TRACE(c.word);
        const Words offered = rowOptions(c, true);
        // bash offers "--" beside the options, for names that start with '-'.
        Words withEnd = offered;
        if (!offered.empty()) withEnd.insert("--");
        EXPECT_EQ(joined(bashCompletes({"tovira-cli", c.word, "-"})), joined(withEnd)) << "bash";
        const auto z = zsh.options.find(c.word);
        EXPECT_EQ(joined(z == zsh.options.end() ? Words{} : z->second), joined(offered)) << "zsh";
    }
}

// The entries of the man page's COMMANDS section: the first word of each
// tagged paragraph's tag, and the options its tags show.
std::map<std::string, Words> manPageEntries(const std::string& text) {
    std::map<std::string, Words> entries;
    const std::regex tag(R"(^\.B[IR]? +(\S+)(.*)$)");
    const std::regex option(R"((?:^|[\s"\[|,])(--?[a-z][a-z-]*))");
    bool inCommands = false;
    bool tagNext = false;
    int nested = 0;  // inside .RS ... .RE: the options' own paragraphs
    for (std::string line : linesOf(text)) {
        if (line.rfind(".SH ", 0) == 0) {
            inCommands = line == ".SH COMMANDS";
            continue;
        }
        if (!inCommands) continue;
        if (line.rfind(".RS", 0) == 0) ++nested;
        if (line.rfind(".RE", 0) == 0) --nested;
        if (line == ".TP") {
            tagNext = nested == 0;
            continue;
        }
        if (!tagNext) continue;
        tagNext = false;
        for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
        std::smatch m;
        if (!std::regex_match(line, m, tag)) continue;
        Words& options = entries[m[1]];
        const std::string rest = m[2];
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), option); it != std::sregex_iterator(); ++it) {
            options.insert((*it)[1]);
        }
    }
    return entries;
}

TEST(CliCommands, ManPageHasAnEntryForEveryRow) {
    const auto entries = manPageEntries(testutil::readFile(sourceFile("packaging/tovira-cli.1")));
    Words documented;
    for (const auto& e : entries) documented.insert(e.first);
    Words commands = rowWords();
    commands.insert({"help", "version"});
    EXPECT_EQ(joined(documented), joined(commands));
    for (const Command& c : allCommands()) {
        const auto e = entries.find(c.word);
        if (e == entries.end()) continue;
        EXPECT_EQ(joined(e->second), joined(rowOptions(c, false))) << c.word;
    }
}

// The usage text is fixed, byte for byte, for the scripts that read it, so
// a new command is told in README and the man page only; a command it
// names, in its forms or its examples, has to be in the table.
TEST(CliCommands, UsageNamesOnlyRows) {
    const Words commands = rowWords();
    Words named;
    for (const std::string& line : linesOf(msg::kUsage)) {
        if (line.rfind("  ", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "tovira-cli") words >> word;
        named.insert(word);
        EXPECT_EQ(commands.count(word), 1u) << line;
    }
    EXPECT_EQ(joined(named), "[df get ls mkdir mv nro put rm]");
}

}  // namespace
