// The closing lines of get and put.
#pragma once

#include <string>

namespace tovira {

struct Tally;

// On a terminal, after a tree or several sources (top empty), one line with
// the files, failures, bytes, seconds and rate of tally, shortened to the
// window's width; nothing after a single file top that went as one step.
void printTallySummary(const Tally& tally, const std::string& top);
// How many Finder metadata files the upload left out, when any.
void printTallySkipped(const Tally& tally);

}  // namespace tovira
