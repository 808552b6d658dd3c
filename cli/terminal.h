// What a terminal is shown: device-supplied names made harmless, and the
// window's width.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tovira {

// A name as it may be shown on stream: on a terminal, control characters
// (below 0x20, 0x7F, and the C1 controls U+0080 to U+009F) and each byte
// that is not UTF-8 (0x9B alone is an 8-bit terminal's CSI) become '?', so
// a device cannot drive the terminal; anywhere else the bytes are unchanged.
std::string shownName(const std::string& name, FILE* stream);
// Writes name to stream as shownName gives it, NUL bytes included.
void writeName(const std::string& name, FILE* stream);

// Whether stream is a terminal. Within a run of the tool (a TerminalsKnown
// alive) standard output and standard error are asked once: a tree draws a
// line for every file, and ls writes a name for every entry.
bool isTerminal(FILE* stream);
struct TerminalsKnown {
    TerminalsKnown();
    ~TerminalsKnown();
    TerminalsKnown(const TerminalsKnown&) = delete;
    TerminalsKnown& operator=(const TerminalsKnown&) = delete;
};

// The width of the terminal stream is, or 0 when it is not one. A terminal
// that says no width has COLUMNS (a positive number), else 80.
size_t terminalColumns(FILE* stream);
// COLUMNS as terminalColumns takes it: value a positive decimal number of
// at most 65535, else 0.
size_t columnsFromEnvironment(const char* value);

}  // namespace tovira
