// Names a device that cannot be trusted may send, each group in one table
// that every test about them walks.
#pragma once

#include <string>
#include <vector>

using namespace tovira;

namespace testutil {

// Listing names a download walk must refuse: each would climb out of the
// target, stand for another path inside it, or name nothing.
inline const std::vector<std::string>& badListingNames() {
    static const std::vector<std::string> names = {
        "",
        "a/b",
        "x/",
        "/",
        "/etc",
        "/etc/evil",
        "../x",
        "../../escaped",
        "sub/../../evil",
        std::string("x\0y", 3),
        std::string(1, '\0'),
    };
    return names;
}

// Names with bytes a terminal would act on (escape sequences, bell, DEL,
// tab), and how the tool shows each there: every control byte as '?',
// everything else, UTF-8 included, unchanged. None holds '/' or NUL, so
// each can stand on a card as a file's name.
struct TerminalName {
    std::string raw;
    std::string shown;
};
inline const std::vector<TerminalName>& terminalNames() {
    static const std::vector<TerminalName> names = {
        {"e\x1b[2J\x07x\x7f", "e?[2J?x?"},                                   // clear screen, bell, DEL
        {"a\x1b[2J\x07\x7f\tz\xE4\xB8\xAD", "a?[2J???z\xE4\xB8\xAD"},         // and a tab before UTF-8
        {"a\x1b]0;x\x07\x7f\tb\xE4\xB8\xAD", "a?]0;x???b\xE4\xB8\xAD"},       // a window title
        {"\x1b]0;owned\x07", "?]0;owned?"},
    };
    return names;
}

}  // namespace testutil
