// The command-line tool's frame, runnable over any link.
#pragma once

namespace tovira {

class Link;
class UsbLink;

// Everything main() does for one run, from the help test to the tear-down:
// it opens the given link, builds the client over it, runs the one command,
// closes the link and returns the exit status (0 or 1). usb, when the link
// is a UsbLink (the same object), is where the run chooses its console
// (-s, TOVIRA_DEVICE) and lists them (devices).
int runTool(int argc, char* argv[], Link& link, UsbLink* usb = nullptr);

}  // namespace tovira
