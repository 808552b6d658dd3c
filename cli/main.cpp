/*
 * Runs the tool on one USB link, which outlives the runTool call.
 */
#include "cli/tool.h"
#include "link/link.h"

using namespace tovira;

int main(int argc, char* argv[]) {
    UsbLink link;
    return runTool(argc, argv, link, &link);
}
