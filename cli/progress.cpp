#include "cli/progress.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "posix/format.h"
#include "cli/messages.h"
#include "cli/streams.h"
#include "cli/terminal.h"
#include "cli/width.h"

namespace tovira {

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
// one length through the redraws; the time left may take less of its field
// where the window is narrow.
constexpr size_t kRateColumns = 13;
constexpr size_t kLeftColumns = 14;

std::string rateText(double bytesPerSecond) {
    const RateText r = rateInUnits(bytesPerSecond);
    return formatted(msg::kProgressRate, std::min(r.value, 9999.9), r.unit);
}

std::string leftText(double seconds) {
    const unsigned long most = 99ul * 3600 + 59 * 60 + 59;
    // Clamped while still a double: one past what unsigned long holds (a
    // stalled rate gives that) has no defined conversion.
    const double rounded = seconds + 0.5;
    unsigned long s = most;
    if (rounded < double(most)) s = rounded > 0 ? static_cast<unsigned long>(rounded) : 0;
    const std::string time = s >= 3600 ? formatted("%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60)
                                       : formatted("%lu:%02lu", s / 60, s % 60);
    return formatted(msg::kProgressLeft, time.c_str());
}

double secondsOf(ProgressLine::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr bool sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

// The counts off a terminal are written without printf, which costs more
// than the rest of the line; these bytes are kProgressCounts', and stop
// building should it change.
static_assert(sameText(msg::kProgressCounts, " %llu/%llu (%d%%)   "), "the counts below follow kProgressCounts");

template <typename Number>
void appendNumber(std::string& s, Number n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    s.append(digits, size_t(end - digits));
}

}  // namespace

RateText rateInUnits(double bytesPerSecond) {
    // A unit goes up where the value would show as 1024.0.
    RateText r{bytesPerSecond / 1024.0, "KiB/s"};
    if (r.value >= 1023.95) r = {r.value / 1024.0, "MiB/s"};
    if (r.value >= 1023.95) r = {r.value / 1024.0, "GiB/s"};
    return r;
}

ProgressLine::ProgressLine(FILE* out, std::string label, Clock::time_point start)
    : out(out), label(std::move(label)), start(start) {
    samples.emplace_back(start, 0);
}

void ProgressLine::continuedFrom(uint64_t offset) {
    from = offset;
    if (samples.size() == 1) samples.front().second = offset;
}

void ProgressLine::draw(uint64_t done, uint64_t total, Clock::time_point now) {
    if (total == 0) return;
    const int percent = static_cast<int>((done * 100) / total);
    if (!isTerminal(out)) {
        // Off a terminal the label and the counts as they are: a tree of
        // small files draws this for every file, so it is built in one go.
        std::string line;
        line.reserve(label.size() + 64);
        line += '\r';
        line += label;
        line += ' ';
        appendNumber(line, static_cast<unsigned long long>(done));
        line += '/';
        appendNumber(line, static_cast<unsigned long long>(total));
        line += " (";
        appendNumber(line, percent);
        line += "%)   ";
        if (done >= total) line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
        noteProgressLine(out, done < total);
        return;
    }
    std::string counts = formatted(msg::kProgressCounts, static_cast<unsigned long long>(done),
                                   static_cast<unsigned long long>(total), percent);
    // The counts' closing blanks end the line, after the rate and the time
    // left where they are shown.
    const size_t blanks = counts.find_last_not_of(' ') + 1;
    const std::string trail = counts.substr(blanks);
    counts.resize(blanks);
    std::string shown = shownName(label, out);
    std::string line;
    if (const size_t columns = terminalColumns(out)) {
        if (from > 0) counts += formatted(msg::kProgressContinued, static_cast<unsigned long long>(from));
        samples.emplace_back(now, done);
        while (samples.size() > 2 && samples[1].first <= now - kRateWindow) samples.erase(samples.begin());
        // Room for the widest counts of this file, so that the label keeps
        // one length through the redraws; the last column stays free, since
        // some terminals wrap as soon as it is written.
        const size_t need = formatted(msg::kProgressCounts, static_cast<unsigned long long>(total),
                                      static_cast<unsigned long long>(total), 100)
                                .find_last_not_of(' ') +
                            (from > 0 ? displayWidth(formatted(msg::kProgressContinued, static_cast<unsigned long long>(from))) : 0) +
                            2;
        static const size_t leftShortest = displayWidth(leftText(0));
        const size_t kept = std::min(displayWidth(shown), kLabelKept);
        auto fits = [&](size_t extra) { return columns > need + extra && columns - need - extra >= kept; };
        const bool showRate = fits(kRateColumns);
        // Where the shortest time left fits too, the label leaves it room.
        const size_t extraColumns = fits(kRateColumns + leftShortest) ? kRateColumns + leftShortest
                                    : showRate                        ? kRateColumns
                                                                      : 0;
        shown = fitWidth(shown, columns > need + extraColumns ? columns - need - extraColumns : 0);
        std::string extras;
        if (showRate) {
            std::string rate(kRateColumns, ' ');
            std::string left;
            if (done >= total) {
                // The file's average, from its start.
                rate = rateText(double(total - std::min(total, from)) / std::max(secondsOf(now - start), 0.001));
            } else if (now - samples.front().first >= kRateFirst) {
                const double perSecond =
                    double(done - std::min(done, samples.front().second)) / secondsOf(now - samples.front().first);
                rate = rateText(perSecond);
                if (perSecond > 0 && now - start >= kLeftFirst) left = leftText(double(total - done) / perSecond);
            }
            // The time left is shown whenever this line, with it, fits.
            const size_t used = displayWidth(shown) + displayWidth(counts) + kRateColumns;
            if (used + displayWidth(left) >= columns) left.clear();
            extras = rate + left + std::string(kLeftColumns - std::min(kLeftColumns, displayWidth(left)), ' ');
        }
        // The fields keep each redraw at least as wide as the last, so the
        // blanks after the text cover what it left; where the window is
        // narrow they end at its last column but one.
        line = shown + counts + extras + trail;
        const size_t text = displayWidth(line.substr(0, line.find_last_not_of(' ') + 1));
        const size_t width = displayWidth(line);
        if (text < columns && width >= columns) line.resize(line.size() - (width - (columns - 1)));
    } else {
        line = shown + counts + trail;
    }
    // One write per redraw: standard error is unbuffered, and a tree of small
    // files draws a line for every file.
    line.insert(0, "\r");
    if (done >= total) line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    noteProgressLine(out, done < total);
}

}  // namespace tovira
