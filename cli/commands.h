// The command handlers of the command-line tool. Each gets the whole command
// line and the connected client, prints its own output and failure messages,
// and returns whether the command succeeded.
#pragma once

namespace tovira {

class FileClient;

using CommandFn = bool (*)(int argc, char* argv[], FileClient& client);

bool cmdLs(int argc, char* argv[], FileClient& client);
bool cmdGet(int argc, char* argv[], FileClient& client);
bool cmdPut(int argc, char* argv[], FileClient& client);
bool cmdNro(int argc, char* argv[], FileClient& client);
bool cmdMkdir(int argc, char* argv[], FileClient& client);
bool cmdRm(int argc, char* argv[], FileClient& client);
bool cmdMv(int argc, char* argv[], FileClient& client);
bool cmdDf(int argc, char* argv[], FileClient& client);

}  // namespace tovira
