#pragma once
// What libavcodec's H.264 parser reads of one access unit: the order count of its
// picture, whether it is a frame or a field, whether a field completes the pair
// the last field began, and the picture size its parameter sets give. The parser
// keeps the parameter sets and the order state from unit to unit, so every unit of
// a stream goes through one reader, in decoding order.
//
// Threading: one object belongs to one stream and one thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecParserContext;
struct AVCodecContext;

struct PictureReading {
    bool read = false;           // a slice header was read, and what follows is known
    int64_t order = 0;           // the picture's order count (of a frame: the smaller of its fields')
    bool field = false;
    bool bottom = false;
    bool pairsWithLast = false;  // a field with the last field's frame number and the other parity
    uint32_t width = 0;          // after cropping
    uint32_t height = 0;
};

class PictureReader {
public:
    PictureReader();
    // One whole access unit in Annex B form (start codes), read at once. Only its
    // first picture is read: a unit holds one. A unit without a slice gives
    // nothing read, its parameter sets kept all the same.
    PictureReading read(const uint8_t* annexB, std::size_t size);
    // Of the first slice (from its header byte) the parser reads no more than
    // this: the bytes after it may be left out.
    static constexpr std::size_t kSliceBytesRead = 1000;

private:
    struct Free {
        void operator()(AVCodecParserContext* parser) const;
        void operator()(AVCodecContext* context) const;
    };
    std::unique_ptr<AVCodecParserContext, Free> m_parser;
    std::unique_ptr<AVCodecContext, Free> m_context;  // the parser's, for its parameters and its log lines
    std::vector<uint8_t> m_padded;  // the unit with the zeros the parser may read past its end
};
