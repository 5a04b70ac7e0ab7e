#pragma once
// Fragmented messages (2005 pieces, 2006 acknowledgements): the sender's 16
// prepared pieces and the receiver's reassembly of one set. Pure state, no
// sockets, so both sides can be tested and fuzzed alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "NatWire.h"

namespace p2p {

// Pieces a message of len bytes travels in: len / 1300 rounded up.
constexpr size_t PieceCount(size_t len) { return (len + kPieceData - 1) / kPieceData; }
// Data bytes of piece `index` of a message of `total` bytes.
constexpr size_t PieceSize(size_t total, size_t index) {
    const size_t count = PieceCount(total);
    if (index + 1 < count) return kPieceData;
    const size_t rest = total % kPieceData;
    return rest == 0 ? kPieceData : rest;
}

class FragSendState {
public:
    FragSendState();
    // Takes the next set id (16-bit wrap, counted from 1), clears the acknowledged
    // flag and builds every piece. len must be at most 20800; 0 gives no piece.
    bool Prepare(uint16_t dtype, uint16_t ext, const uint8_t* data, size_t len);
    uint16_t setId() const { return m_setId; }
    uint16_t count() const { return m_count; }
    int32_t total() const { return m_total; }
    bool acknowledged() const { return m_acked; }
    std::span<const uint8_t> piece(size_t index) const;
    // The 20-byte query of the current set.
    bool BuildQuery(vor::ByteBuffer& out) const;
    // An acknowledgement of the current set: the indices to send again (below our
    // own count only), in order, into missing; returns how many. None missing marks
    // the set acknowledged. Another set: -1, nothing changes.
    int OnAck(const PieceAck& ack, uint8_t missing[kPieceMaxCount]);
    // Set id back to 0 (the connection was closed).
    void Reset();

private:
    uint16_t m_setId = 0;
    uint16_t m_count = 0;
    int32_t m_total = 0;
    bool m_acked = false;
    uint16_t m_dtype = 0;
    uint16_t m_ext = 0;
    std::array<vor::ByteBuffer, kPieceMaxCount> m_slots;
};

class FragAssembler {
public:
    enum class Kind { Refused, Piece, Query };
    struct Outcome {
        Kind kind = Kind::Refused;
        bool completed = false;  // the set became whole with this datagram (delivered once)
    };
    FragAssembler();
    // One 2005. Refused when the count is not 1..16, the total does not match the
    // count (or exceeds 20800), the index lies beyond the count, a piece's size is
    // not exact, or the header disagrees with the set already started.
    Outcome Accept(const PieceMsg& m);
    // The answer to a query: set id, count and the received flags.
    PieceAck Ack() const;
    std::span<const uint8_t> message() const { return {m_data.data(), static_cast<size_t>(m_total)}; }
    uint16_t setId() const { return m_setId; }
    uint16_t dtype() const { return m_dtype; }
    uint16_t ext() const { return m_ext; }
    void Reset();

private:
    bool m_started = false;
    uint16_t m_setId = 0;
    uint16_t m_count = 0;
    uint16_t m_dtype = 0;
    uint16_t m_ext = 0;
    int32_t m_total = 0;
    bool m_done = false;
    uint8_t m_flags[kPieceMaxCount] = {};
    std::array<uint8_t, kFragmentMax> m_data{};
};

}  // namespace p2p
