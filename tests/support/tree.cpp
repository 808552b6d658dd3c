#include "support/tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_util.h"

namespace testutil {
namespace {

std::string digestOf(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char buf[64];
    std::snprintf(buf, sizeof buf, "file %zu %016llx", bytes.size(), static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace

std::string fileEntry(const std::string& bytes) { return "file:" + bytes; }

Tree snapshot(const std::string& root, const SnapshotOptions& options) {
    Tree out;
    walkTree(root, [&](const std::string& rel, const struct stat& st) {
        if (options.skip && options.skip(rel.substr(rel.rfind('/') + 1))) return false;
        const std::string full = root + "/" + rel;
        if (S_ISDIR(st.st_mode)) {
            out[rel] = dirEntry();
        } else if (S_ISREG(st.st_mode)) {
            const std::string bytes = readFile(full);
            out[rel] = options.digest ? digestOf(bytes) : fileEntry(bytes);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(full.c_str(), buf, sizeof buf);
            out[rel] = "link:" + std::string(buf, n > 0 ? size_t(n) : 0);
        } else {
            out[rel] = "other";
        }
        return true;
    });
    return out;
}

Tree changed(Tree base, const std::vector<std::string>& changes) {
    for (const std::string& c : changes) {
        const size_t eq = c.find('=');
        const bool dir = eq == std::string::npos;
        const std::string path = dir ? c.substr(1, c.size() - 2) : c.substr(1, eq - 1);
        if (c[0] == '-') {
            base.erase(path);
        } else {
            base[path] = dir ? dirEntry() : fileEntry(c.substr(eq + 1));
        }
    }
    return base;
}

Tree under(const std::string& prefix, const Tree& tree) {
    Tree out{{prefix, dirEntry()}};
    for (const auto& kv : tree) out[prefix + "/" + kv.first] = kv.second;
    return out;
}

}  // namespace testutil
