#pragma once
// Byte builders and readers for fake devices. Fakes build their wire bytes with
// these, never with the production encoders they are testing.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

using Bytes = std::vector<uint8_t>;

class ByteWriter {
public:
    ByteWriter& u8(uint8_t v) { m_b.push_back(v); return *this; }
    ByteWriter& le16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
    ByteWriter& le32(uint32_t v) { return le16(v & 0xffff).le16(v >> 16); }
    ByteWriter& le64(uint64_t v) { return le32(static_cast<uint32_t>(v)).le32(static_cast<uint32_t>(v >> 32)); }
    ByteWriter& be16(uint16_t v) { return u8(v >> 8).u8(v & 0xff); }
    ByteWriter& be32(uint32_t v) { return be16(v >> 16).be16(v & 0xffff); }
    ByteWriter& be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)).be32(static_cast<uint32_t>(v)); }
    ByteWriter& bytes(const Bytes& b) { m_b.insert(m_b.end(), b.begin(), b.end()); return *this; }
    ByteWriter& bytes(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        m_b.insert(m_b.end(), c, c + n);
        return *this;
    }
    // The text's bytes, no terminator.
    ByteWriter& text(std::string_view s) { return bytes(s.data(), s.size()); }
    // The text in a field of n bytes, zero-padded (cut to n when longer).
    ByteWriter& fixedText(std::string_view s, size_t n) {
        const size_t k = s.size() < n ? s.size() : n;
        bytes(s.data(), k);
        return zeros(n - k);
    }
    ByteWriter& zeros(size_t n) { m_b.insert(m_b.end(), n, 0); return *this; }
    ByteWriter& fill(size_t n, uint8_t v) { m_b.insert(m_b.end(), n, v); return *this; }
    ByteWriter& patchLe32(size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    ByteWriter& patchLe16(size_t offset, uint16_t v) {
        m_b.at(offset) = v & 0xff;
        m_b.at(offset + 1) = v >> 8;
        return *this;
    }
    size_t size() const { return m_b.size(); }
    const Bytes& data() const { return m_b; }
    operator Bytes() const { return m_b; }

private:
    Bytes m_b;
};

// Bounds-checked reads at offsets; a read past the end gives 0 and sets ok() false.
class ByteReader {
public:
    ByteReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    explicit ByteReader(const Bytes& b) : ByteReader(b.data(), b.size()) {}
    size_t size() const { return m_n; }
    bool ok() const { return m_ok; }
    uint8_t u8(size_t at) { return has(at, 1) ? m_p[at] : 0; }
    uint16_t le16(size_t at) { return has(at, 2) ? uint16_t(m_p[at] | m_p[at + 1] << 8) : 0; }
    uint32_t le32(size_t at) { return has(at, 4) ? uint32_t(le16(at)) | uint32_t(le16(at + 2)) << 16 : 0; }
    uint16_t be16(size_t at) { return has(at, 2) ? uint16_t(m_p[at] << 8 | m_p[at + 1]) : 0; }
    uint32_t be32(size_t at) { return has(at, 4) ? uint32_t(be16(at)) << 16 | be16(at + 2) : 0; }
    std::string text(size_t at, size_t n) {
        if (!has(at, n)) return {};
        const auto* b = reinterpret_cast<const char*>(m_p + at);
        return std::string(b, strnlen(b, n));
    }
    Bytes slice(size_t at, size_t n) { return has(at, n) ? Bytes(m_p + at, m_p + at + n) : Bytes{}; }

private:
    bool has(size_t at, size_t n) {
        if (at > m_n || n > m_n - at) m_ok = false;
        return m_ok;
    }
    const uint8_t* m_p;
    size_t m_n;
    bool m_ok = true;
};

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The parts one after another.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first n bytes of a record as they lie in memory (its whole size by default).
template <class T>
Bytes BytesOf(const T& v, size_t n = sizeof(T)) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return Bytes(p, p + n);
}

// n bytes rising from first by step (modulo 256): a payload whose every byte
// shows where it came from.
inline Bytes Ramp(size_t n, uint8_t first, uint8_t step = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * step);
    return b;
}

// Reads a file of tests/fixtures; fails the calling test when it is missing.
Bytes ReadFixture(const std::string& name);

}  // namespace kit
