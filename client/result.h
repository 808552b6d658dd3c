// What one operation of the client ended with, handed back to its caller:
// a client shared by several threads (the mount, an embedding program) then
// never lets one caller read another's failure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tovira {

class Result {
public:
    enum class Kind : uint8_t {
        Ok,
        Refused,  // a whole answer with a non-zero status: the link still works
        Local,    // a failure of the host's (a local file), with its errno
        Failed,   // the exchange failed (link, timeout, a malformed answer), or a
                  // check before sending (a path too long, cancelled)
    };

    // Success.
    Result() = default;
    static Result failed(std::string text) { return Result(Kind::Failed, std::move(text), 0, 0); }
    static Result refused(std::string text, uint32_t status) { return Result(Kind::Refused, std::move(text), status, 0); }
    static Result local(std::string text, int err) { return Result(Kind::Local, std::move(text), 0, err); }

    // True on success; so that callers that took a bool still take it.
    operator bool() const { return what == Kind::Ok; }
    Kind kind() const { return what; }
    bool wasRefusal() const { return what == Kind::Refused; }
    // The refusal's status (0 for any other outcome).
    uint32_t status() const { return refusal; }
    // The host's errno for a local failure (0 for any other outcome).
    int localError() const { return err; }
    // The reason, as the tool prints it ("" on success).
    const std::string& text() const { return reason; }

private:
    Result(Kind kind, std::string text, uint32_t status, int error)
        : what(kind), refusal(status), err(error), reason(std::move(text)) {}

    Kind what = Kind::Ok;
    uint32_t refusal = 0;
    int err = 0;
    std::string reason;
};

}  // namespace tovira
