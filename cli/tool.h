// The command-line tool's frame, runnable over any link.
#pragma once

namespace tovira {

class Link;

// Everything main() does for one run, from the help test to the tear-down:
// it opens the given link, builds the client over it, runs the one command,
// closes the link and returns the exit status (0 or 1).
int runTool(int argc, char* argv[], Link& link);

}  // namespace tovira
