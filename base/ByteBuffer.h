#pragma once
// One bounded byte buffer for every protocol reader: bytes are appended within a
// fixed capacity, read as a view, consumed from the front and compacted only when
// room is needed. Nothing here allocates after construction, and no operation can
// write past the capacity or read past the bytes held. The store is not cleared:
// its pages cost memory only once bytes have passed through them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vor {

class ByteBuffer {
public:
    explicit ByteBuffer(size_t capacity) : m_store(new uint8_t[capacity]), m_capacity(capacity) {}

    size_t capacity() const { return m_capacity; }
    size_t size() const { return m_end - m_begin; }
    bool empty() const { return m_end == m_begin; }
    // Room left once the consumed front is reclaimed.
    size_t space() const { return m_capacity - size(); }

    const uint8_t* data() const { return m_store.get() + m_begin; }
    std::span<const uint8_t> view() const { return {data(), size()}; }

    // Appends all n bytes, or nothing when they do not fit.
    bool append(const uint8_t* p, size_t n) {
        if (n > space()) return false;
        if (n == 0) return true;
        makeRoom(n);
        std::copy(p, p + n, m_store.get() + m_end);
        m_end += n;
        return true;
    }
    bool append(std::span<const uint8_t> bytes) { return append(bytes.data(), bytes.size()); }
    // Appends what fits and returns how many bytes that was.
    size_t appendSome(const uint8_t* p, size_t n) {
        const size_t take = n < space() ? n : space();
        append(p, take);
        return take;
    }

    // Writable room at the end for a direct receive: compacts first, so the whole
    // free space is contiguous. Call commit() with the bytes actually written.
    std::span<uint8_t> writable() {
        compact();
        return {m_store.get() + m_end, m_capacity - m_end};
    }
    void commit(size_t n) { m_end += n < m_capacity - m_end ? n : m_capacity - m_end; }

    // Drops n bytes from the front (at most what is held).
    void consume(size_t n) {
        m_begin += n < size() ? n : size();
        if (m_begin == m_end) m_begin = m_end = 0;
    }
    void clear() { m_begin = m_end = 0; }
    // Moves the held bytes to the start of the store.
    void compact() {
        if (m_begin == 0) return;
        std::copy(m_store.get() + m_begin, m_store.get() + m_end, m_store.get());
        m_end -= m_begin;
        m_begin = 0;
    }

private:
    void makeRoom(size_t n) {
        if (m_capacity - m_end < n) compact();
    }

    std::unique_ptr<uint8_t[]> m_store;
    size_t m_capacity;
    size_t m_begin = 0;
    size_t m_end = 0;
};

}  // namespace vor
