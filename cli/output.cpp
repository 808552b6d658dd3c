#include "cli/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <vector>

#include "cli/messages.h"
#include "cli/tally.h"

namespace tovira {

namespace {

// Whether a progress line on a terminal's standard error waits for its
// end: a failure line then starts on a line of its own.
bool gLineOpen = false;

void noteProgress(FILE* out, uint64_t done, uint64_t total) {
    if (out == stderr && isatty(fileno(stderr))) gLineOpen = done < total;
}

// The errno of the first write to standard output that failed, 0 while none has.
int gStdoutError = 0;

void flushStdout() {
    if (std::fflush(stdout) != 0 && gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
}

}  // namespace

std::string errnoText(int err) {
    for (const msg::ErrnoText& t : msg::kErrnoTexts) {
        if (t.err == err) return t.text;
    }
    char other[64];
    std::snprintf(other, sizeof other, msg::kOtherErrno, err);
    return other;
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
    if (!isatty(fileno(stderr))) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    // Failure lines name device paths, and a device must not drive the
    // terminal through them any more than through ls: on a terminal, control
    // bytes show as '?' like names do; the line's own closing newlines stay.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.resize(n > 0 ? size_t(n) : 0);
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

std::string shownName(const std::string& name, FILE* stream) {
    if (!isatty(fileno(stream))) return name;
    std::string shown = name;
    for (char& c : shown) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return shown;
}

void writeName(const std::string& name, FILE* stream) {
    std::string shown = shownName(name, stream);
    std::fwrite(shown.data(), 1, shown.size(), stream);
}

namespace {

struct Range {
    char32_t first, last;
};

// Combining marks and zero-width characters.
const Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0x3099, 0x309A},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

// East Asian wide and fullwidth characters, and the common emoji blocks.
const Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
    for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

size_t codePointWidth(char32_t c) {
    if (inRanges(kZeroWidth, c)) return 0;
    return inRanges(kWide, c) ? 2 : 1;
}

// Length in bytes of the UTF-8 sequence at text[i], its code point in cp; an
// invalid byte is a sequence of its own, which a terminal shows as one column.
size_t nextCodePoint(const std::string& text, size_t i, char32_t& cp) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
        cp = 0xFFFD;
        return 1;
    }
    cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

// The longest start of text within columns.
std::string headWithin(const std::string& text, size_t columns) {
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t len = nextCodePoint(text, i, cp);
        size_t w = codePointWidth(cp);
        if (used + w > columns) break;
        used += w;
        i += len;
    }
    return text.substr(0, i);
}

// The longest end of text within columns, starting on a character boundary.
std::string tailWithin(const std::string& text, size_t columns) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size();) {
        starts.push_back(i);
        char32_t cp;
        i += nextCodePoint(text, i, cp);
    }
    size_t used = 0;
    size_t from = text.size();
    for (size_t k = starts.size(); k-- > 0;) {
        char32_t cp;
        nextCodePoint(text, starts[k], cp);
        size_t w = codePointWidth(cp);
        if (used + w > columns) break;
        used += w;
        from = starts[k];
    }
    return text.substr(from);
}

}  // namespace

size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += nextCodePoint(text, i, cp);
        width += codePointWidth(cp);
    }
    return width;
}

std::string fitWidth(const std::string& text, size_t columns) {
    if (displayWidth(text) <= columns) return text;
    const std::string ellipsis = "…";
    if (columns == 0) return "";
    const size_t room = columns - 1;
    // The extension tells what kind of file it is; it stays when it can
    // take up to half the room, and the end gets a third at least.
    size_t tailWidth = room / 3;
    size_t dot = text.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        size_t extWidth = displayWidth(text.substr(dot));
        if (extWidth <= room / 2 && extWidth > tailWidth) tailWidth = extWidth;
    }
    std::string tail = tailWithin(text, tailWidth);
    std::string head = headWithin(text, room - displayWidth(tail));
    return head + ellipsis + tail;
}

size_t terminalColumns(FILE* stream) {
    int fd = fileno(stream);
    if (fd < 0 || !isatty(fd)) return 0;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void printProgress(FILE* out, const std::string& label, uint64_t done, uint64_t total) {
    if (total == 0) return;
    int percent = static_cast<int>((done * 100) / total);
    char counts[80];
    std::snprintf(counts, sizeof counts, msg::kProgressCounts, static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), percent);
    std::string shown = shownName(label, out);
    if (size_t columns = terminalColumns(out)) {
        // Room for the widest counts of this file, so that the label keeps
        // one length through the redraws; the last column stays free, since
        // some terminals wrap as soon as it is written.
        char widest[80];
        int n = std::snprintf(widest, sizeof widest, " %llu/%llu (100%%)   ", static_cast<unsigned long long>(total),
                              static_cast<unsigned long long>(total));
        size_t need = size_t(n) + 1;
        shown = fitWidth(shown, columns > need ? columns - need : 0);
    }
    // One write per redraw: standard error is unbuffered, and a tree of small
    // files draws a line for every file.
    std::string line = "\r" + shown + counts;
    if (done >= total) line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    noteProgress(out, done, total);
}

namespace {

// The rate is measured over this much of the recent past.
constexpr auto kRateWindow = std::chrono::seconds(5);
// A rate over less time than this says nothing yet.
constexpr auto kRateFirst = std::chrono::milliseconds(250);
// The time left is shown once the copy has run this long.
constexpr auto kLeftFirst = std::chrono::seconds(1);
// The label keeps this many columns (or its whole width) before the rate
// and the time left give way.
constexpr size_t kLabelKept = 20;
// Their fields are of one width whatever they hold, so that the label keeps
// one length through the redraws.
constexpr size_t kRateColumns = 13;
constexpr size_t kLeftColumns = 14;

std::string formatted(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

std::string formatted(const char* format, ...) {
    char buf[128];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return n > 0 ? std::string(buf, std::min(size_t(n), sizeof buf - 1)) : std::string();
}

std::string rateText(double bytesPerSecond) {
    double v = bytesPerSecond / 1024.0;
    const char* unit = "KiB/s";
    if (v >= 1024.0) {
        v /= 1024.0;
        unit = "MiB/s";
    }
    if (v >= 1024.0) {
        v /= 1024.0;
        unit = "GiB/s";
    }
    return formatted(msg::kProgressRate, std::min(v, 9999.9), unit);
}

std::string leftText(double seconds) {
    const unsigned long most = 99ul * 3600 + 59 * 60 + 59;
    const unsigned long s = std::min(most, static_cast<unsigned long>(seconds + 0.5));
    const std::string time = s >= 3600 ? formatted("%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60)
                                       : formatted("%lu:%02lu", s / 60, s % 60);
    return formatted(msg::kProgressLeft, time.c_str());
}

double secondsOf(ProgressLine::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ProgressLine::ProgressLine(FILE* out, std::string label, Clock::time_point start)
    : out(out), label(std::move(label)), start(start) {
    samples.emplace_back(start, 0);
}

void ProgressLine::draw(uint64_t done, uint64_t total, Clock::time_point now) {
    if (total == 0) return;
    const size_t columns = terminalColumns(out);
    if (columns == 0) {
        printProgress(out, label, done, total);
        return;
    }
    samples.emplace_back(now, done);
    while (samples.size() > 2 && samples[1].first <= now - kRateWindow) samples.pop_front();

    const int percent = static_cast<int>((done * 100) / total);
    std::string counts = formatted(msg::kProgressCounts, static_cast<unsigned long long>(done),
                                   static_cast<unsigned long long>(total), percent);
    const std::string trail = "   ";
    while (!counts.empty() && counts.back() == ' ') counts.pop_back();
    // Room for the widest counts of this file, and the last column free, as
    // printProgress keeps it.
    const size_t need = formatted(msg::kProgressCounts, static_cast<unsigned long long>(total),
                                  static_cast<unsigned long long>(total), 100)
                            .size() +
                        1;
    std::string shown = shownName(label, out);
    const size_t labelWidth = displayWidth(shown);
    auto fits = [&](size_t extra) {
        const size_t used = need + extra;
        return columns > used && columns - used >= std::min(labelWidth, kLabelKept);
    };
    const bool showLeft = fits(kRateColumns + kLeftColumns);
    const bool showRate = showLeft || fits(kRateColumns);
    const size_t extraColumns = showLeft ? kRateColumns + kLeftColumns : showRate ? kRateColumns : 0;
    shown = fitWidth(shown, columns > need + extraColumns ? columns - need - extraColumns : 0);

    std::string extras;
    if (showRate) {
        const bool finished = done >= total;
        std::string rate(kRateColumns, ' ');
        std::string left(kLeftColumns, ' ');
        if (finished) {
            // The file's average, from its start.
            rate = rateText(double(total) / std::max(secondsOf(now - start), 0.001));
        } else if (now - samples.front().first >= kRateFirst) {
            const double perSecond =
                double(done - std::min(done, samples.front().second)) / secondsOf(now - samples.front().first);
            rate = rateText(perSecond);
            if (perSecond > 0 && now - start >= kLeftFirst) left = leftText(double(total - done) / perSecond);
        }
        extras = rate + (showLeft ? left : std::string());
    }
    std::string line = "\r" + shown + counts + extras + trail;
    if (done >= total) line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    noteProgress(out, done, total);
}

void printTallySummary(const Tally& t, const std::string& top) {
    const size_t columns = terminalColumns(stderr);
    if (columns == 0) return;
    // A single file has said all on its progress line or its failure line.
    if (!top.empty() && t.files + t.failures <= 1 && (t.files == 0 || t.firstSource == top)) return;
    const double seconds = secondsOf(std::chrono::steady_clock::now() - t.start);
    const double rate = double(t.bytes) / 1048576.0 / std::max(seconds, 0.001);
    std::vector<std::string> parts;
    parts.push_back(formatted(msg::kSummaryFiles, static_cast<unsigned long long>(t.files)));
    if (t.failures > 0) parts.push_back(formatted(msg::kSummaryFailures, static_cast<unsigned long long>(t.failures)));
    parts.push_back(formatted(msg::kSummaryBytes, static_cast<unsigned long long>(t.bytes)));
    parts.push_back(formatted(msg::kSummarySeconds, seconds));
    parts.push_back(formatted(msg::kSummaryRate, rate));
    // Within the window, its last column free: the rate goes first, then the
    // time, then the bytes; what still does not fit is shortened.
    const size_t keep = t.failures > 0 ? 2 : 1;
    auto joined = [&parts]() {
        std::string text;
        for (const std::string& p : parts) text += (text.empty() ? "" : msg::kSummarySeparator) + p;
        return text;
    };
    while (parts.size() > keep && displayWidth(joined()) > columns - 1) parts.pop_back();
    std::string text = joined();
    if (displayWidth(text) > columns - 1) text = headWithin(text, columns > 1 ? columns - 2 : 0) + "…";
    printError("%s\n", text.c_str());
}

void printTallySkipped(const Tally& t) {
    if (t.skipped == 0) return;
    printError(msg::kSkippedFinder, static_cast<unsigned long long>(t.skipped));
}

}  // namespace tovira
