// Both walks, for programs that run them without the commands (tests,
// benchmarks): cli/download.h and cli/upload.h.
#pragma once

#include "cli/download.h"
#include "cli/upload.h"
