// The handlers of the command table, each in cli/<word>_command.cpp. Each
// one tests its own word count, prints its output and its failure lines, and
// returns whether it succeeded.
#pragma once

#include "cli/args.h"

namespace tovira {

class FileClient;
class UsbLink;

bool cmdLs(const CommandArgs& args, FileClient& client);
bool cmdGet(const CommandArgs& args, FileClient& client);
bool cmdPut(const CommandArgs& args, FileClient& client);
bool cmdNro(const CommandArgs& args, FileClient& client);
bool cmdMkdir(const CommandArgs& args, FileClient& client);
bool cmdRm(const CommandArgs& args, FileClient& client);
bool cmdMv(const CommandArgs& args, FileClient& client);
bool cmdDf(const CommandArgs& args, FileClient& client);
bool cmdMount(const CommandArgs& args, FileClient& client);
bool cmdDevices(const CommandArgs& args, UsbLink* usb);

}  // namespace tovira
