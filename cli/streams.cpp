#include "cli/streams.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "cli/errno_text.h"
#include "posix/format.h"
#include "cli/messages.h"
#include "cli/terminal.h"

namespace tovira {

namespace {

// Whether a progress line on a terminal's standard error waits for its
// end: a failure line then starts on a line of its own.
bool gLineOpen = false;

// The errno of the first write to standard output that failed, 0 while none has.
int gStdoutError = 0;

void flushStdout() {
    if (std::fflush(stdout) != 0 && gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
}

}  // namespace

void noteProgressLine(FILE* out, bool open) {
    if (out == stderr && isTerminal(stderr)) gLineOpen = open;
}

bool finishStandardOutput() {
    flushStdout();
    if (gStdoutError == 0 && std::ferror(stdout)) gStdoutError = EIO;
    const int err = gStdoutError;
    // A program that runs the tool again (the tests do) starts afresh.
    gStdoutError = 0;
    std::clearerr(stdout);
    if (err != 0) printError(msg::kStdoutFailed, errnoText(err).c_str());
    gLineOpen = false;
    return err == 0;
}

void printUsage() {
    std::fputs(msg::kUsage, stdout);
    std::fputc('\n', stdout);
}

void printError(const char* format, ...) {
    flushStdout();
    va_list args;
    va_start(args, format);
    if (!isTerminal(stderr)) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    // Failure lines name device paths, and a device must not drive the
    // terminal through them any more than through ls: on a terminal, control
    // bytes show as '?' like names do; the line's own closing newlines stay.
    const std::string text = vformatted(format, args);
    va_end(args);
    size_t end = text.find_last_not_of('\n') + 1;  // 0 when the text is only newlines
    std::string shown = shownName(text.substr(0, end), stderr) + text.substr(end);
    if (gLineOpen) shown.insert(0, "\n");
    gLineOpen = false;
    std::fwrite(shown.data(), 1, shown.size(), stderr);
}

void printToolError(const char* format, ...) {
    flushStdout();
    if (gLineOpen) std::fputc('\n', stderr);
    gLineOpen = false;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace tovira
