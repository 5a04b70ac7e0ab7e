// The bounded byte buffer under every split of a stream of records: whatever the
// pieces, the reader sees the same records, and nothing passes the capacity.
#include <gtest/gtest.h>

#include "base/ByteBuffer.h"
#include "tests/kit/Split.h"

namespace {

// Records of one length byte and that many bytes; small enough that a few fill
// the buffer, so compaction and a full buffer happen often.
kit::Bytes records(std::vector<kit::Bytes>* out) {
    kit::Bytes stream;
    for (uint8_t n : {0, 1, 29, 7, 30, 2, 30, 30, 5, 17, 0, 11}) {
        kit::Bytes r(n);
        for (uint8_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(n * 7 + i);
        out->push_back(r);
        stream.push_back(n);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    return stream;
}

// Cuts whole records from the front, as a protocol reader does.
void cut(vor::ByteBuffer& b, std::vector<kit::Bytes>* got) {
    for (;;) {
        const std::span<const uint8_t> v = b.view();
        if (v.empty() || v.size() < 1u + v[0]) return;
        got->emplace_back(v.begin() + 1, v.begin() + 1 + v[0]);
        b.consume(1u + v[0]);
    }
}

TEST(ByteBuffer, RecordsSurviveEverySplitByAppendAndByDirectReceive) {
    std::vector<kit::Bytes> expected;
    const kit::Bytes stream = records(&expected);
    for (const kit::SplitPolicy& split : kit::AllSplits(stream.size())) {
        for (bool direct : {false, true}) {
            vor::ByteBuffer b(40);
            std::vector<kit::Bytes> got;
            for (const kit::Bytes& piece : split.split(stream)) {
                size_t off = 0;
                while (off < piece.size()) {
                    size_t k;
                    if (direct) {  // a receive straight into the free room
                        const std::span<uint8_t> room = b.writable();
                        k = std::min(room.size(), piece.size() - off);
                        std::copy(piece.begin() + off, piece.begin() + off + k, room.begin());
                        b.commit(k);
                    } else {
                        k = b.appendSome(piece.data() + off, piece.size() - off);
                    }
                    ASSERT_LE(b.size(), b.capacity());
                    off += k;
                    cut(b, &got);
                    ASSERT_TRUE(k > 0 || off == piece.size()) << "no progress, " << split.name();
                }
            }
            EXPECT_EQ(got, expected) << split.name() << (direct ? " direct" : " append");
            EXPECT_TRUE(b.empty());
        }
    }
}

TEST(ByteBuffer, BoundsAreKept) {
    vor::ByteBuffer b(8);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_FALSE(b.append(bytes, 9));  // all or nothing
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(b.append(bytes, 6));
    b.consume(4);
    EXPECT_EQ(b.space(), 6u);           // the consumed front counts as room
    EXPECT_TRUE(b.append(bytes + 6, 4)); // compacts to make it fit
    EXPECT_EQ(std::vector<uint8_t>(b.view().begin(), b.view().end()), (std::vector<uint8_t>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(b.appendSome(bytes, 10), 2u);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(b.writable().size(), 0u);
    b.commit(5);                         // nothing was written: no room to claim
    EXPECT_EQ(b.size(), 8u);
    b.consume(100);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.writable().size(), 8u);
    EXPECT_TRUE(b.append(bytes, 0));
}

}  // namespace
