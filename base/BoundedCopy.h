#pragma once
// Copies between device bytes and fixed-layout records that never pass either end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vor {

// Fills a record from a reply block of the device. A block longer than the record
// is cut at the record's end; bytes of the record beyond a shorter block keep their
// values. Returns the number of bytes copied.
template <class T>
size_t FillRecordFromBytes(T* record, const void* src, size_t srcLen) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (record == nullptr || src == nullptr) return 0;
    const size_t n = srcLen < sizeof(T) ? srcLen : sizeof(T);
    std::memcpy(record, src, n);
    return n;
}

// Length of a text kept in a fixed field: stops at the first zero or at the
// field's end, whichever comes first.
inline size_t FixedTextLength(const void* field, size_t fieldSize) {
    if (field == nullptr) return 0;
    const void* z = std::memchr(field, 0, fieldSize);
    return z ? static_cast<size_t>(static_cast<const char*>(z) - static_cast<const char*>(field)) : fieldSize;
}

template <class C, size_t N>
size_t FixedTextLength(const C (&field)[N]) {
    static_assert(sizeof(C) == 1);
    return FixedTextLength(field, N);
}

template <class C, size_t N>
std::string FixedText(const C (&field)[N]) {
    static_assert(sizeof(C) == 1);
    return std::string(reinterpret_cast<const char*>(field), FixedTextLength(field, N));
}

// Copies a text into a fixed field: at most fieldSize-1 bytes (the source stops at
// its first zero too), then zeros to the field's end, so the field always holds a
// terminated text. Returns the number of text bytes copied.
inline size_t CopyFixedText(void* field, size_t fieldSize, const char* src, size_t srcLen) {
    if (field == nullptr || fieldSize == 0) return 0;
    size_t n = 0;
    if (src != nullptr) {
        n = FixedTextLength(src, srcLen);
        if (n > fieldSize - 1) n = fieldSize - 1;
        std::memcpy(field, src, n);
    }
    std::memset(static_cast<char*>(field) + n, 0, fieldSize - n);
    return n;
}

template <class C, size_t N>
size_t CopyFixedText(C (&field)[N], std::string_view src) {
    static_assert(sizeof(C) == 1);
    return CopyFixedText(field, N, src.data(), src.size());
}

}  // namespace vor
