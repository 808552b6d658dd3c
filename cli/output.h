// Console output of the command-line tool: the usage text, failure lines and
// device-supplied names.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

namespace tovira {

struct Tally;

// Why, for an errno, in the tool's words ("设备上没有空间").
std::string errnoText(int err);

// Flushes standard output at the end of a run; false, with one line, when
// anything written there could not be (a full disk, a closed pipe whose
// signal is ignored).
bool finishStandardOutput();

// The usage text and its newline, on standard output.
void printUsage();

// One failure line on standard error. Standard output is flushed first so
// that, on a shared terminal or file, lines appear in the order written.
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

// A name as it may be shown on stream: on a terminal, control bytes (below
// 0x20, and 0x7F) become '?' so a device cannot drive the terminal; anywhere
// else the bytes are unchanged.
std::string shownName(const std::string& name, FILE* stream);
// Writes name to stream as shownName gives it, NUL bytes included.
void writeName(const std::string& name, FILE* stream);

// Display columns of text on a terminal: UTF-8 decoded, East Asian wide and
// fullwidth characters 2, combining marks 0, anything else (an invalid byte
// included) 1.
size_t displayWidth(const std::string& text);
// text shortened in the middle to at most columns display columns, keeping
// its start and its extension, joined by "…"; text itself when it fits.
std::string fitWidth(const std::string& text, size_t columns);
// The width of the terminal stream is, or 0 when it is not one (or says none).
size_t terminalColumns(FILE* stream);

// Draws the progress line "\r<label> done/total (pct%)   " on out, ending it
// with a newline once done reaches total; nothing for total 0. On a terminal
// the label is shortened to keep the line within the window, so a redraw
// never wraps; anywhere else the line is always the same bytes.
void printProgress(FILE* out, const std::string& label, uint64_t done, uint64_t total);

// The progress line of one file's copy, made as the copy starts. Off a
// terminal it draws exactly what printProgress does. On a terminal it adds
// the rate (over the last few seconds) and, once it is known, the time
// left; the line that ends the file shows the file's average rate. What
// does not fit the window goes, the time left first, then the rate; the
// label is shortened to what is left.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;
    ProgressLine(FILE* out, std::string label, Clock::time_point start = Clock::now());
    void draw(uint64_t done, uint64_t total) { draw(done, total, Clock::now()); }
    void draw(uint64_t done, uint64_t total, Clock::time_point now);

private:
    FILE* out;
    std::string label;
    Clock::time_point start;
    // (time, bytes done) of recent draws, oldest first; the first one is the
    // base the rate is measured from.
    std::deque<std::pair<Clock::time_point, uint64_t>> samples;
};

// On a terminal, after a tree or several sources (top empty), one line with
// the files, failures, bytes, seconds and rate of tally, shortened to the
// window's width; nothing after a single file top that went as one step.
void printTallySummary(const Tally& tally, const std::string& top);
// How many Finder metadata files the upload left out, when any.
void printTallySkipped(const Tally& tally);
}  // namespace tovira
