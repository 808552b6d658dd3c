// The tool's texts where a test has to compose them instead of spelling one
// line out: the progress line, and the failure lines of the transfer
// commands up to the client's reason, all made from the tool's own texts
// (cli/messages.h). The usage text is not among them: the tests spell it out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/messages.h"

using namespace tovira;

namespace testutil {

// "\r<label> <done>/<total> (<percent>%)   ", ending its line once done
// reaches total.
std::string progress(const std::string& label, uint64_t done, uint64_t total);
// The line of a transfer of size bytes once complete.
inline std::string progress(const std::string& label, uint64_t size) { return progress(label, size, size); }

// Progress lines as a terminal shows them, with the rate and the time left
// taken out and the counts' closing blanks as off a terminal: what progress
// gives.
std::string plainProgress(const std::string& onTerminal);

// Standard error with the progress redraws taken out.
std::string withoutProgress(const std::string& err);

namespace texts {

// One of the tool's texts (msg::k...) filled in as the tool fills it.
template <typename... Args>
std::string line(const char* format, Args... args) {
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string s(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::snprintf(&s[0], s.size(), format, args...);
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
}

// A failure line is its prefix, the client's reason, and a newline.
std::string readFailed(const std::string& remote);      // a Stat of the download walk
std::string downloadFailed(const std::string& remote);  // the copy of one file down
std::string listFailed();                               // ls
std::string listFailed(const std::string& remote);      // a listing of the download walk
std::string mkdirFailed(const std::string& remote);     // a folder of the upload walk, or /switch
std::string uploadFailed(const std::string& local);     // the copy of one file up

// The client's reasons.
std::string deviceError(uint32_t status);
extern const char* const kSendHeaderFailed;
extern const char* const kSendPayloadFailed;
extern const char* const kConnectionLost;
extern const char* const kOutOfStep;
extern const char* const kResponseTooLarge;
extern const char* const kResponseDataFailed;
extern const char* const kNoAnswer;  // the answer's header never came

}  // namespace texts
}  // namespace testutil
