#include "cli/tool.h"
#include "link/link.h"

int main(int argc, char* argv[]) {
    UsbLink link;
    return runTool(argc, argv, link);
}
