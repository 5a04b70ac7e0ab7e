/*
 * Splits a message into numbered pieces for sending and puts them back together on the receiving
 * side, with a query and acknowledgement round to find what was lost. Prepare fills the slots, and
 * piece() and BuildQuery give the datagrams to send. The receiver runs each one through Accept and
 * takes its answer to a query from Ack, which OnAck turns into a list of pieces to resend. The set
 * id ties both sides to one message. Neither class takes a lock.
 */
#include "NatFragments.h"

#include <cstring>

namespace p2p {
namespace {
vor::ByteBuffer makeSlot() { return vor::ByteBuffer(kPieceHeader + kPieceData); }
}  // namespace

FragSendState::FragSendState()
    : m_slots{makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot(),
              makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot(), makeSlot()} {}

bool FragSendState::Prepare(uint16_t dtype, uint16_t ext, const uint8_t* data, size_t len) {
    if (len > kFragmentMax || (len && !data)) return false;
    m_setId = static_cast<uint16_t>(m_setId + 1);
    m_acked = false;
    m_total = static_cast<int32_t>(len);
    m_count = static_cast<uint16_t>(PieceCount(len));
    m_dtype = dtype;
    m_ext = ext;
    for (size_t i = 0; i < kPieceMaxCount; ++i) {
        // Slots past the count are emptied too. A slot holds 1320 bytes, one full piece, so
        // BuildPiece would find no room behind old contents.
        m_slots[i].clear();
        if (i >= m_count) continue;
        // 3000 bytes give 3 pieces at offsets 0, 1300 and 2600, the last with 400 bytes.
        BuildPiece(m_setId, static_cast<uint8_t>(m_count), static_cast<uint8_t>(i), dtype, ext,
                   static_cast<uint32_t>(len), data + i * kPieceData, PieceSize(len, i), m_slots[i]);
    }
    return true;
}

std::span<const uint8_t> FragSendState::piece(size_t index) const {
    return index < m_count ? m_slots[index].view() : std::span<const uint8_t>{};
}

bool FragSendState::BuildQuery(vor::ByteBuffer& out) const {
    // An index equal to the count marks a query. After an empty set the count is 0, which Accept
    // refuses.
    return BuildPiece(m_setId, static_cast<uint8_t>(m_count), static_cast<uint8_t>(m_count), m_dtype, m_ext,
                      static_cast<uint32_t>(m_total), nullptr, 0, out);
}

int FragSendState::OnAck(const PieceAck& ack, uint8_t missing[kPieceMaxCount]) {
    if (ack.setId != m_setId) return -1;
    int n = 0;
    // Only our own pieces are looked at, whatever count the peer names.
    for (size_t i = 0; i < m_count && i < kPieceMaxCount; ++i)
        if (ack.flags[i] == 0) missing[n++] = static_cast<uint8_t>(i);
    if (n == 0) m_acked = true;
    return n;
}

void FragSendState::Reset() {
    m_setId = 0;
    m_count = 0;
    m_total = 0;
    m_acked = false;
}

FragAssembler::FragAssembler() = default;

FragAssembler::Outcome FragAssembler::Accept(const PieceMsg& m) {
    Outcome out;
    if (m.count < 1 || m.count > kPieceMaxCount) return out;
    if (m.total < 1 || m.total > kFragmentMax || PieceCount(m.total) != m.count) return out;
    if (m.index > m.count) return out;
    const bool piece = m.index < m.count;
    // The exact size keeps the copy below in bounds: piece 15 starts at 19500 and ends at 20800,
    // the end of m_data.
    if (piece && m.data.size() != PieceSize(m.total, m.index)) return out;

    if (!m_started || m.setId != m_setId) {
        m_started = true;
        m_setId = m.setId;
        m_total = static_cast<int32_t>(m.total);
        m_count = m.count;
        m_dtype = m.dtype;
        m_ext = m.ext;
        m_done = false;
        // m_data keeps its old bytes; only the flags say which pieces belong to this set.
        std::memset(m_flags, 0, sizeof m_flags);
    } else if (m.count != m_count || static_cast<int32_t>(m.total) != m_total) {
        return out;  // same set id, another message: not ours to mix in
    }

    if (piece) {
        std::memcpy(m_data.data() + size_t(m.index) * kPieceData, m.data.data(), m.data.size());
        m_flags[m.index] = 1;
        out.kind = Kind::Piece;
    } else {
        // A query may be the first datagram of a set; Ack then reports every piece missing.
        out.kind = Kind::Query;
    }
    if (!m_done) {
        bool all = true;
        for (size_t i = 0; i < m_count; ++i) all = all && m_flags[i];
        if (all) {
            m_done = true;
            out.completed = true;
        }
    }
    return out;
}

PieceAck FragAssembler::Ack() const {
    PieceAck a{};
    a.setId = m_setId;
    a.count = m_count;
    for (size_t i = 0; i < kPieceMaxCount; ++i) a.flags[i] = i < m_count ? m_flags[i] : 0;
    return a;
}

void FragAssembler::Reset() {
    // Needed besides the id, because 0 is also a valid set id once the sender's counter wraps.
    m_started = false;
    m_setId = 0;
    m_count = 0;
    m_total = 0;
    m_done = false;
    std::memset(m_flags, 0, sizeof m_flags);
}

}  // namespace p2p
