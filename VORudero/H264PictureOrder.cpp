/*
 * Computes a picture's place in display order from its slice header, following the three order
 * count types of H.264. Parameter sets go in first and are kept by id; analyse() reads a slice
 * against them and an OrderState without changing either, and advance() then moves that state on.
 * Counts build on earlier pictures, so pictures must pass through in decoding order, and
 * completesField() has to be asked before advance() replaces the last picture.
 */
#include "H264PictureOrder.h"

#include <algorithm>

namespace h264 {

namespace {

// A parameter set longer than this is still read, but its bytes are not kept for a
// file's description (real ones are a few dozen bytes; this bounds what a device can make us hold).
constexpr std::size_t kMaxKeptSetBytes = 4096;

// Counts stay far inside 64 bits for any real stream; a device's values that would
// leave them make the picture's order unknown.
constexpr __int128 kCountLimit = __int128{1} << 62;
bool inRange(__int128 v) { return v > -kCountLimit && v < kCountLimit; }

}  // namespace

PictureOrder::PictureOrder() : m_sets(std::make_unique<ParameterSetTable>()) {}

void PictureOrder::parameterSet(const uint8_t* nal, std::size_t size) {
    if (!nal || size == 0) return;
    const uint8_t type = nal[0] & 0x1F;
    if (type == kNalSps) {
        Sps s;
        // A set that fails to parse leaves the earlier one with that id in force.
        if (!ParseSps(nal, size, s)) return;
        m_sets->sps[s.id] = s;
        m_sets->hasSps[s.id] = true;
        if (size <= kMaxKeptSetBytes) m_spsBytes[s.id].assign(nal, nal + size);
        else m_spsBytes[s.id].clear();
    } else if (type == kNalPps) {
        Pps p;
        if (!ParsePps(nal, size, p)) return;
        m_sets->pps[p.id] = p;
        m_sets->hasPps[p.id] = true;
        if (size <= kMaxKeptSetBytes) m_ppsBytes[p.id].assign(nal, nal + size);
        else m_ppsBytes[p.id].clear();
    }
}

const std::vector<uint8_t>* PictureOrder::spsBytes(uint8_t id) const {
    return id <= kMaxSpsId && m_sets->hasSps[id] && !m_spsBytes[id].empty() ? &m_spsBytes[id] : nullptr;
}

const std::vector<uint8_t>* PictureOrder::ppsBytes(uint8_t id) const {
    return m_sets->hasPps[id] && !m_ppsBytes[id].empty() ? &m_ppsBytes[id] : nullptr;
}

Picture PictureOrder::analyse(const uint8_t* nal, std::size_t size, const OrderState& state) const {
    Picture p;
    SliceHeader h;
    if (!ParseSliceHeader(nal, size, *m_sets, h)) return p;
    // A successful parse has already found both sets, so neither lookup gives null.
    const Pps& pps = *m_sets->findPps(h.ppsId);
    const Sps& sps = *m_sets->findSps(pps.spsId);
    p.idr = h.idr();
    p.reference = h.reference();
    p.field = h.field;
    p.bottom = h.bottom;
    p.mmco5 = h.mmco5;
    p.frameNum = h.frameNum;
    p.ppsId = pps.id;
    p.spsId = sps.id;

    // After operation 5 the last picture counts as frame 0 with no offset.
    const bool afterRestart = !state.any || state.prevMmco5;
    const int64_t prevOffset = afterRestart ? 0 : state.prevFrameNumOffset;
    const uint32_t prevFrameNum = afterRestart ? 0 : state.prevFrameNum;
    const int64_t maxFrameNum = int64_t{1} << sps.log2MaxFrameNum;
    // A frame number that went down has wrapped: with 4 bits, 15 followed by 0 adds 16 to the
    // offset.
    p.frameNumOffset = p.idr ? 0 : prevFrameNum > h.frameNum ? prevOffset + maxFrameNum : prevOffset;

    __int128 top = 0, bottom = 0;
    if (sps.pocType == 0) {
        const int64_t prevMsb = p.idr ? 0 : state.prevRefMsb;
        const int64_t prevLsb = p.idr ? 0 : state.prevRefLsb;
        const int64_t maxLsb = int64_t{1} << sps.log2MaxPocLsb;
        const int64_t lsb = h.pocLsb;
        // A low part that drops by at least half its range has wrapped upwards: with maxLsb 16, 14
        // then 2 adds 16, while 2 then 14 subtracts 16.
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) p.pocMsb = prevMsb + maxLsb;
        else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) p.pocMsb = prevMsb - maxLsb;
        else p.pocMsb = prevMsb;
        p.pocLsb = h.pocLsb;
        top = __int128{p.pocMsb} + lsb;
        bottom = h.field ? top : top + h.deltaPocBottom;
    } else if (sps.pocType == 1) {
        const __int128 cycle = sps.refFramesInPocCycle;
        __int128 absFrameNum = cycle != 0 ? __int128{p.frameNumOffset} + h.frameNum : 0;
        if (!p.reference && absFrameNum > 0) absFrameNum -= 1;
        __int128 expected = 0;
        if (absFrameNum > 0) {
            __int128 perCycle = 0;
            for (int i = 0; i < sps.refFramesInPocCycle; ++i) perCycle += sps.offsetForRefFrame[i];
            // With offsets 2 and 4 and absFrameNum 4: cycles = 1, inCycle = 1, expected = 6 + 2 +
            // 4 = 12. A cycle of 0 never gets here, as absFrameNum is then 0.
            const __int128 cycles = (absFrameNum - 1) / cycle;
            const int inCycle = static_cast<int>((absFrameNum - 1) % cycle);
            // Both factors stay under 2^62, so their product fits 128 bits.
            if (!inRange(cycles) || !inRange(perCycle)) return Picture{};
            expected = cycles * perCycle;
            for (int i = 0; i <= inCycle; ++i) expected += sps.offsetForRefFrame[i];
        }
        if (!p.reference) expected += sps.offsetForNonRefPic;
        if (!h.field) {
            top = expected + h.deltaPoc[0];
            bottom = top + sps.offsetForTopToBottomField + h.deltaPoc[1];
        } else if (!h.bottom) {
            top = bottom = expected + h.deltaPoc[0];
        } else {
            top = bottom = expected + sps.offsetForTopToBottomField + h.deltaPoc[0];
        }
    } else {
        // Two counts per frame, non-reference pictures one lower: frame 3 gives 6 or 5.
        const __int128 count = 2 * (__int128{p.frameNumOffset} + h.frameNum);
        top = bottom = p.idr ? 0 : p.reference ? count : count - 1;
    }
    if (!inRange(top) || !inRange(bottom)) return Picture{};

    const __int128 order = h.field ? (h.bottom ? bottom : top) : std::min(top, bottom);
    p.order = static_cast<int64_t>(order);
    // For a frame with top 20 and bottom 18, topAfterRestart becomes 2 and order 0; advance()
    // keeps that 2 as the low part the next picture is compared with.
    if (p.mmco5) {
        // The picture becomes the first of a new count.
        p.topAfterRestart = h.field ? 0 : static_cast<int64_t>(top - order);
        p.order = 0;
    }
    p.known = true;
    return p;
}

bool PictureOrder::completesField(const OrderState& state, const Picture& p) {
    // Only the field directly before p can be its first half, and a field that already completed a
    // pair cannot start another.
    const Picture& first = state.last;
    return state.any && state.lastIsFirstField && first.known && p.known && p.field && p.bottom != first.bottom &&
           p.frameNum == first.frameNum && !p.idr && !p.mmco5;
}

void PictureOrder::advance(OrderState& state, const Picture& p) {
    // Must come before state.last is overwritten below, since it compares p with it.
    const bool second = completesField(state, p);
    if (p.known) {
        // Only reference pictures move the type 0 base; the frame number state advances for others
        // too.
        if (p.reference) {
            if (p.mmco5) {
                state.prevRefMsb = 0;
                state.prevRefLsb = p.field && p.bottom ? 0 : p.topAfterRestart;
            } else {
                state.prevRefMsb = p.pocMsb;
                state.prevRefLsb = p.pocLsb;
            }
        }
        state.prevFrameNumOffset = p.frameNumOffset;
        state.prevFrameNum = p.frameNum;
        state.prevMmco5 = p.mmco5;
    }
    state.any = true;
    // Unknown pictures are stored too, which keeps the fields on either side of one from being
    // paired.
    state.last = p;
    state.lastIsFirstField = p.known && p.field && !second;
}

}  // namespace h264
