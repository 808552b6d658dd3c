#include "cli/summary.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "posix/format.h"
#include "cli/messages.h"
#include "cli/progress.h"
#include "cli/streams.h"
#include "cli/tally.h"
#include "cli/terminal.h"
#include "cli/width.h"

namespace tovira {

void printTallySummary(const Tally& t, const std::string& top) {
    const size_t columns = terminalColumns(stderr);
    if (columns == 0) return;
    // A single file has said all on its progress line or its failure line.
    if (!top.empty() && t.files + t.failures + t.untried <= 1 && (t.files == 0 || t.firstSource == top)) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.start).count();
    // The bytes moved now: what kept parts held had crossed before.
    const RateText rate = rateInUnits(double(t.bytes - std::min(t.bytes, t.continuedBytes)) / std::max(seconds, 0.001));
    std::vector<std::string> parts;
    parts.push_back(formatted(msg::kSummaryFiles, static_cast<unsigned long long>(t.files)));
    if (t.failures > 0) parts.push_back(formatted(msg::kSummaryFailures, static_cast<unsigned long long>(t.failures)));
    if (t.untried > 0) parts.push_back(formatted(msg::kSummaryUntried, static_cast<unsigned long long>(t.untried)));
    if (t.continued > 0) parts.push_back(formatted(msg::kSummaryContinued, static_cast<unsigned long long>(t.continued)));
    parts.push_back(formatted(msg::kSummaryBytes, static_cast<unsigned long long>(t.bytes)));
    parts.push_back(formatted(msg::kSummarySeconds, seconds));
    parts.push_back(formatted(msg::kSummaryRate, rate.value, rate.unit));
    // Within the window, its last column free: the rate goes first, then the
    // time, then the bytes; what still does not fit is shortened.
    const size_t keep = 1 + (t.failures > 0 ? 1 : 0) + (t.untried > 0 ? 1 : 0) + (t.continued > 0 ? 1 : 0);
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
