// Console output of the command-line tool: the usage text, failure lines and
// device-supplied names.
#pragma once

#include <cstdio>
#include <string>

// The usage text and its newline, on standard output.
void printUsage();

// One failure line on standard error. Standard output is flushed first so
// that, on a shared terminal or file, lines appear in the order written.
void printError(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A name as it may be shown on stream: on a terminal, control bytes (below
// 0x20, and 0x7F) become '?' so a device cannot drive the terminal; anywhere
// else the bytes are unchanged.
std::string shownName(const std::string& name, FILE* stream);
// Writes name to stream as shownName gives it, NUL bytes included.
void writeName(const std::string& name, FILE* stream);
