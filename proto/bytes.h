// Little-endian integers and the cursors that read and write them. Every
// record of the protocol is encoded and decoded through these, field by field
// in wire order, so neither the host's byte order nor its struct layout ever
// reaches the wire, and no caller counts offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovira {

namespace proto {

inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Writes fields one after the other into a fixed span. A field that does not
// fit is not written, and the writer stays failed from then on.
class ByteWriter {
public:
    ByteWriter(uint8_t* data, size_t size) : p(data), end(data + size) {}

    ByteWriter& u8(uint8_t v) {
        if (room(1)) *p++ = v;
        return *this;
    }
    ByteWriter& u16(uint16_t v) {
        if (room(2)) {
            putU16(p, v);
            p += 2;
        }
        return *this;
    }
    ByteWriter& u32(uint32_t v) {
        if (room(4)) {
            putU32(p, v);
            p += 4;
        }
        return *this;
    }
    ByteWriter& u64(uint64_t v) {
        if (room(8)) {
            putU64(p, v);
            p += 8;
        }
        return *this;
    }
    ByteWriter& bytes(const void* src, size_t n) {
        if (room(n) && n > 0) {
            std::memcpy(p, src, n);
            p += n;
        }
        return *this;
    }
    ByteWriter& zeros(size_t n) {
        if (room(n) && n > 0) {
            std::memset(p, 0, n);
            p += n;
        }
        return *this;
    }

    bool ok() const { return !failed; }
    size_t left() const { return size_t(end - p); }

private:
    bool room(size_t n) {
        if (failed || left() < n) failed = true;
        return !failed;
    }

    uint8_t* p;
    uint8_t* end;
    bool failed = false;
};

// Grows out by n bytes and gives a writer over them, for records appended to
// a page or a frame.
inline ByteWriter appendTo(std::vector<uint8_t>& out, size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    return ByteWriter(out.data() + at, n);
}

// Reads fields one after the other from a span. A field that is not all
// there is not read (its out-value stays as it was), and the reader stays
// failed from then on.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    explicit ByteReader(const std::vector<uint8_t>& v) : ByteReader(v.data(), v.size()) {}

    bool u8(uint8_t& v) {
        if (!have(1)) return false;
        v = *p++;
        return true;
    }
    bool u16(uint16_t& v) {
        if (!have(2)) return false;
        v = getU16(p);
        p += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (!have(4)) return false;
        v = getU32(p);
        p += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        if (!have(8)) return false;
        v = getU64(p);
        p += 8;
        return true;
    }
    // A view of the next n bytes, which stay where they are.
    bool bytes(size_t n, const uint8_t*& view) {
        if (!have(n)) return false;
        view = p;
        p += n;
        return true;
    }
    bool string(size_t n, std::string& out) {
        if (!have(n)) return false;
        out.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        return true;
    }
    bool skip(size_t n) {
        if (!have(n)) return false;
        p += n;
        return true;
    }

    bool ok() const { return !failed; }
    size_t left() const { return size_t(end - p); }
    // Where the next field starts: what a caller passes on unparsed.
    const uint8_t* here() const { return p; }

private:
    bool have(size_t n) {
        if (failed || left() < n) failed = true;
        return !failed;
    }

    const uint8_t* p;
    const uint8_t* end;
    bool failed = false;
};

}  // namespace proto

}  // namespace tovira
