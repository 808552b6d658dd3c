// The progress line of one file's copy: "\r<label> done/total (pct%)   ",
// redrawn as the copy goes and ended with a newline once done reaches total.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tovira {

// A rate as the progress line and the summary show it, one unit rule for
// both: KiB/s below 1 MiB/s, MiB/s below 1 GiB/s, GiB/s above, the value to
// be shown to one decimal.
struct RateText {
    double value;
    const char* unit;
};
RateText rateInUnits(double bytesPerSecond);

// Made as the copy starts. Off a terminal the line is always the same bytes.
// On a terminal the label is shortened to keep the line within the window,
// so that a redraw never wraps, and the line adds the rate (over the last
// few seconds) and, once it is known, the time left; the line that ends the
// file shows the file's average rate. What does not fit the window goes,
// the time left first, then the rate; the label is shortened to what is
// left. The time left shows on any redraw whose text holds it within the
// window; the blanks after the text go as far as the window takes them.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;
    ProgressLine(FILE* out, std::string label, Clock::time_point start = Clock::now());
    // Draws nothing for total 0.
    void draw(uint64_t done, uint64_t total) { draw(done, total, Clock::now()); }
    void draw(uint64_t done, uint64_t total, Clock::time_point now);
    // The copy went on from offset, bytes that were there before it began:
    // on a terminal the line says so, and its rates count only what moves now.
    void continuedFrom(uint64_t offset);

private:
    FILE* out;
    std::string label;
    Clock::time_point start;
    // (time, bytes done) of recent draws on a terminal, oldest first; the
    // first one is the base the rate is measured from.
    std::vector<std::pair<Clock::time_point, uint64_t>> samples;
    uint64_t from = 0;  // continuedFrom's offset
};

}  // namespace tovira
