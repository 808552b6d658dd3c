// The names of the client's temporary files, and how it knows its own.
//
// The sweep of an upload's folder removes what earlier uploads cut short
// left there. A name that merely looks like one of ours may be the user's
// (".game.tovira-slot01" in /switch), and a sweep that went by the look
// alone would delete it silently. So each name carries a check: a keyed
// hash of the name it stands for and its random part. A user's name passes
// only by a one in 62^6 chance; leftovers of a tool that made names without
// the check are left alone as well. The key is fixed and no secret: the
// check guards against names that happen to look alike, not against anyone
// who forges one.
#include <algorithm>
#include <cstring>

#include "client/file_client.h"
#include "client/random.h"

namespace tovira {

namespace {

constexpr char kTag[] = ".tovira-";
constexpr size_t kTagLen = sizeof kTag - 1;
constexpr size_t kRandomChars = 6;  // what randomSuffix() gives
constexpr size_t kCheckChars = 6;
constexpr size_t kTailChars = kRandomChars + kCheckChars;
constexpr uint64_t kKey = 0x7A3C91E64D0B25F8ull;

const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool isDigit62(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A kept part's tail: 'r', the identity, the time it was made, the check.
constexpr char kKeptMark = 'r';
constexpr size_t kIdentityChars = 10;
constexpr size_t kTimeChars = 6;
constexpr size_t kKeptBody = 1 + kIdentityChars + kTimeChars;  // what the check covers
constexpr size_t kKeptTail = kKeptBody + kCheckChars;

// The check over name (n bytes) and the random part (count characters), in
// kCheckChars digits, appended to out.
void appendCheck(std::string& out, const char* name, size_t n, const char* random, size_t count = kRandomChars) {
    uint64_t h = client::mix64(kKey ^ n);
    for (size_t i = 0; i < n; ++i) h = client::mix64(h ^ (kKey + static_cast<unsigned char>(name[i])));
    h = client::mix64(h ^ 0x100);  // where the name ends and the random part begins
    for (size_t i = 0; i < count; ++i) h = client::mix64(h ^ (kKey + static_cast<unsigned char>(random[i])));
    for (size_t i = 0; i < kCheckChars; ++i) {
        out += kDigits[h % 62];
        h /= 62;
    }
}

std::string checkOf(const std::string& name, const char* random, size_t count = kRandomChars) {
    std::string s;
    appendCheck(s, name.data(), name.size(), random, count);
    return s;
}

// ".<name>.tovira-" and the tail, or ".tovira-" and the tail for name ""
// (n 0), appended to out: a tree download makes one for every file.
void appendLeaf(std::string& out, const char* name, size_t n) {
    const std::string random = client::randomSuffix();
    if (n != 0) {
        out += '.';
        out.append(name, n);
    }
    out.append(kTag, kTagLen);
    out += random;
    appendCheck(out, name, n, random.data());
}

std::string digits62(uint64_t v, size_t count) {
    std::string s(count, 'a');
    for (size_t i = count; i-- > 0; v /= 62) s[i] = kDigits[v % 62];
    return s;
}

bool readDigits62(const char* p, size_t count, uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < count; ++i) {
        const char* at = std::strchr(kDigits, p[i]);
        if (p[i] == '\0' || !at) return false;
        v = v * 62 + uint64_t(at - kDigits);
    }
    return true;
}

// ".<name>.tovira-r", identity, time and check, or the same without the
// name part for name "".
std::string keptLeafFor(const std::string& name, uint64_t identity, int64_t made) {
    const std::string body = std::string(1, kKeptMark) + digits62(identity, kIdentityChars) +
                             digits62(uint64_t(std::max<int64_t>(made, 0)), kTimeChars);
    return (name.empty() ? "" : "." + name) + kTag + body + checkOf(name, body.data(), kKeptBody);
}

}  // namespace

std::string FileClient::keptNameFor(const std::string& remote, uint64_t identity, int64_t made) {
    const size_t slash = remote.rfind('/');
    const std::string dir = remote.substr(0, slash + 1);
    std::string leaf = keptLeafFor(remote.substr(slash + 1), identity, made);
    if (leaf.size() > 255 || dir.size() + leaf.size() > proto::kMaxPathLen) leaf = keptLeafFor("", identity, made);
    return dir + leaf;
}

bool FileClient::readKeptName(const std::string& leaf, std::string& name, uint64_t& identity, int64_t& made) {
    if (leaf.size() < kTagLen + kKeptTail || leaf[0] != '.') return false;
    const size_t at = leaf.size() - kKeptTail - kTagLen;
    if (at == 1 || leaf.compare(at, kTagLen, kTag) != 0) return false;
    const char* tail = leaf.data() + at + kTagLen;
    if (tail[0] != kKeptMark || !std::all_of(tail, tail + kKeptTail, isDigit62)) return false;
    const std::string named = at == 0 ? std::string() : leaf.substr(1, at - 1);
    if (checkOf(named, tail, kKeptBody).compare(0, kCheckChars, tail + kKeptBody, kCheckChars) != 0) return false;
    uint64_t time = 0;
    if (!readDigits62(tail + 1, kIdentityChars, identity) || !readDigits62(tail + 1 + kIdentityChars, kTimeChars, time)) {
        return false;
    }
    name = named;
    made = int64_t(time);
    return true;
}

uint64_t FileClient::keptIdentity(const std::string& text, std::initializer_list<uint64_t> numbers) {
    uint64_t h = client::mix64(kKey ^ 0x6B657074 ^ text.size());
    for (unsigned char c : text) h = client::mix64(h ^ (kKey + c));
    for (uint64_t n : numbers) h = client::mix64(h ^ client::mix64(n + kKey));
    uint64_t space = 1;
    for (size_t i = 0; i < kIdentityChars; ++i) space *= 62;
    return h % space;  // what the name's digits hold
}

bool FileClient::isKeptPartOf(const std::string& leaf, const std::string& name) {
    std::string of;
    uint64_t identity = 0;
    int64_t made = 0;
    return readKeptName(leaf, of, identity, made) && of == name;
}

std::string FileClient::tempNameFor(const std::string& remote) {
    const size_t slash = remote.rfind('/');
    const size_t dirLen = slash + 1;  // 0 when there is no '/'
    const size_t nameLen = remote.size() - dirLen;
    // Card file systems take names of up to 255 bytes.
    const size_t leafLen = (nameLen == 0 ? 0 : 1 + nameLen) + kTagLen + kTailChars;
    const bool whole = leafLen <= 255 && dirLen + leafLen <= proto::kMaxPathLen;
    std::string path;
    path.reserve(dirLen + (whole ? leafLen : kTagLen + kTailChars));
    path.append(remote, 0, dirLen);
    appendLeaf(path, remote.data() + dirLen, whole ? nameLen : 0);
    return path;
}

std::string FileClient::renameNameFor(const std::string& remote) {
    const size_t slash = remote.rfind('/');
    const std::string dir = remote.substr(0, slash + 1);
    const std::string name = remote.substr(slash + 1);
    // No check digits: isTempName() never takes it, so no sweep removes an
    // entry that a cut left between its two Renames.
    const std::string tail = std::string(kTag) + "mv-" + client::randomSuffix();
    std::string leaf = "." + name + tail;
    if (leaf.size() > 255 || dir.size() + leaf.size() > proto::kMaxPathLen) leaf = tail;
    return dir + leaf;
}

bool FileClient::isTempName(const std::string& leaf) {
    std::string of;
    uint64_t identity = 0;
    int64_t made = 0;
    if (readKeptName(leaf, of, identity, made)) return true;
    if (leaf.size() < kTagLen + kTailChars || leaf[0] != '.') return false;
    const size_t at = leaf.size() - kTailChars - kTagLen;
    // ".tovira-" and the tail, or "." + a name of at least one byte + ".tovira-" and the tail.
    if (at == 1 || leaf.compare(at, kTagLen, kTag) != 0) return false;
    const char* tail = leaf.data() + at + kTagLen;
    if (!std::all_of(tail, tail + kTailChars, isDigit62)) return false;
    std::string check;
    appendCheck(check, leaf.data() + 1, at == 0 ? 0 : at - 1, tail);
    return check.compare(0, kCheckChars, tail + kRandomChars, kCheckChars) == 0;
}

}  // namespace tovira
