/*
 * Builds the strings that tests compare with the tool's output, and brings captured output into
 * the same shape. The two regexes depend on the form progress() gives, down to its three closing
 * blanks, so a change to that text must reach them too. A failure line starts from the tool's own
 * message with an empty reason, to which a test appends a reason and a newline.
 */
#include "support/cli_texts.h"

#include <cstdio>
#include <regex>

#include "cli/messages.h"

using namespace tovira;

namespace testutil {

std::string progress(const std::string& label, uint64_t done, uint64_t total) {
    std::string s = "\r" + label +
                    texts::line(msg::kProgressCounts, static_cast<unsigned long long>(done),
                                static_cast<unsigned long long>(total), static_cast<int>(done * 100 / total));
    return done >= total ? s + "\n" : s;
}

std::string plainProgress(const std::string& onTerminal) {
    // The percentage is captured and kept, while the rate, the time left and trailing blanks go:
    // "(50%) 3.2 MiB/s 剩余 0:05 " becomes "(50%)" and three blanks.
    static const std::regex extras("(\\([0-9]+%\\))(?: +[0-9]+\\.[0-9] [KMG]iB/s)?(?: 剩余 [0-9:]+)? *");
    return std::regex_replace(onTerminal, extras, "$1   ");
}

std::string withoutProgress(const std::string& err) {
    // The label part excludes \r, so a match stays within one redraw and an error text between two
    // redraws survives.
    static const std::regex line("\r[^\r\n]* [0-9]+/[0-9]+ \\([0-9]+%\\)   \n?");
    return std::regex_replace(err, line, "");
}

namespace texts {

namespace {

// The start of a failure line of the tool's, up to where the reason goes.
std::string prefix(const char* format, const std::string& path) {
    char line[4096];
    // The empty second argument stands in for the reason; a result longer than 4095 bytes is cut.
    std::snprintf(line, sizeof line, format, path.c_str(), "");
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

std::string readFailed(const std::string& remote) { return prefix(msg::kReadFailed, remote); }
std::string downloadFailed(const std::string& remote) { return prefix(msg::kDownloadFailed, remote); }
std::string listFailed() { return prefix(msg::kListFailedOne, ""); }
std::string listFailed(const std::string& remote) { return prefix(msg::kListFailed, remote); }
std::string mkdirFailed(const std::string& remote) { return prefix(msg::kMkdirFailed, remote); }
std::string uploadFailed(const std::string& local) { return prefix(msg::kUploadFailed, local); }

std::string deviceError(uint32_t status) { return "设备错误 " + std::to_string(status); }
const char* const kSendHeaderFailed = "发送请求头失败";
const char* const kSendPayloadFailed = "发送请求负载失败";
const char* const kConnectionLost = "接收响应时连接断开";
const char* const kOutOfStep = "响应协议错位";
const char* const kResponseTooLarge = "响应数据过大";
const char* const kResponseDataFailed = "接收响应数据失败";
const char* const kNoAnswer = "接收响应头超时";

}  // namespace texts
}  // namespace testutil
