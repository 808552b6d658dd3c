// The tool's two streams outside its listings and progress lines: the usage
// text, failure lines on standard error in order with standard output, and
// the failure of standard output itself.
#pragma once

#include <cstdio>

namespace tovira {

// The usage text and its newline, on standard output.
void printUsage();

// One failure line on standard error. Standard output is flushed first so
// that, on a shared terminal or file, lines appear in the order written. On
// a terminal, control bytes show as '?' (names in it come from the device),
// and a progress line left open is ended first.
void printError(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// A failure line made only of the tool's own texts (the connection failure
// and its hint): shown as written, its newlines too, also on a terminal.
void printToolError(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Flushes standard output at the end of a run; false, with one line, when
// anything written there could not be (a full disk, a closed pipe whose
// signal is ignored).
bool finishStandardOutput();

// Told by a progress line drawn on out: whether it now waits for its end,
// so that a failure line starts on a line of its own.
void noteProgressLine(FILE* out, bool open);

}  // namespace tovira
