#include "support/cli_texts.h"

#include <regex>

namespace testutil {

std::string progress(const std::string& label, uint64_t done, uint64_t total) {
    std::string s = "\r" + label + " " + std::to_string(done) + "/" + std::to_string(total) + " (" +
                    std::to_string(done * 100 / total) + "%)   ";
    return done >= total ? s + "\n" : s;
}

std::string withoutProgress(const std::string& err) {
    static const std::regex line("\r[^\r\n]* [0-9]+/[0-9]+ \\([0-9]+%\\)   \n?");
    return std::regex_replace(err, line, "");
}

namespace texts {

std::string readFailed(const std::string& remote) { return "读取 " + remote + " 失败: "; }
std::string downloadFailed(const std::string& remote) { return "下载失败 " + remote + ": "; }
std::string listFailed() { return "列目录失败: "; }
std::string listFailed(const std::string& remote) { return "列目录失败 " + remote + ": "; }
std::string mkdirFailed(const std::string& remote) { return "创建目录失败 " + remote + ": "; }
std::string uploadFailed(const std::string& local) { return "上传失败 " + local + ": "; }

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
