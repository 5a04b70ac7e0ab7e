/*
 * Builds H.264 byte streams from plain specs: the set and slice builders write their fields into a
 * bit writer, close them with a stop bit and wrap the bytes as one NAL unit, and annexB joins
 * units into a stream. The slice builder also takes the sequence and picture specs, since they
 * decide which header fields exist and how wide some are. Give it the same specs that made the
 * parameter sets, or a reader takes its bits for other fields. Values go out unchecked, so keeping
 * them in range is up to the caller.
 */
#pragma once
// H.264 units for tests, written field by field from the syntax tables with a
// bit writer of our own (never through the reader under test): sequence and
// picture parameter sets and slice headers with what the recorder reads of them.
// The slices carry no macroblocks; they are for readers of headers, not decoders.
#include <cstdint>
#include <vector>

namespace h264test {

using Bytes = std::vector<uint8_t>;

class BitWriter {
public:
    // Highest bit first; bits of v above the lowest n are dropped, and n = 0 writes nothing, which
    // ue relies on for the value 0.
    void u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; --i) m_bits.push_back(static_cast<uint8_t>((v >> i) & 1));
    }
    // Exp-Golomb: v + 1 in binary behind one zero fewer than it has digits. For 3 that is 4, so n
    // = 2 and the bits are 00 100; for 0 it is the single bit 1.
    void ue(uint64_t v) {
        ++v;
        int n = 0;
        while ((v >> n) > 1) ++n;
        u(n, 0);
        u(n + 1, v);
    }
    // Signed values alternate onto the unsigned codes: 1 goes as 1, -1 as 2, 2 as 3, -2 as 4.
    void se(int64_t v) { ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }
    // The stop bit goes in even when the bits already fill whole bytes, adding a byte 0x80. A
    // payload closed this way never ends in a zero byte.
    void trailing() {
        m_bits.push_back(1);
        while (m_bits.size() % 8) m_bits.push_back(0);
    }
    Bytes bytes() const {
        Bytes out((m_bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < m_bits.size(); ++i) out[i / 8] |= static_cast<uint8_t>(m_bits[i] << (7 - i % 8));
        return out;
    }

private:
    std::vector<uint8_t> m_bits;
};

// A NAL unit: header byte, then the payload with emulation prevention bytes.
inline Bytes unit(int refIdc, int type, const BitWriter& payload) {
    Bytes out{static_cast<uint8_t>(refIdc << 5 | type)};
    int zeros = 0;
    for (uint8_t c : payload.bytes()) {
        // Without the inserted 3, payload bytes such as 00 00 01 would read as a start code; they
        // go out as 00 00 03 01. The count restarts after each insertion, so five zeros become 00
        // 00 03 00 00 03 00.
        if (zeros >= 2 && c <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Units behind four-byte start codes.
inline Bytes annexB(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The defaults give 22 by 18 macroblocks, 352x288. With frameMbsOnly false a map unit covers two
// macroblock rows, so the same 18 means 576 lines. Both log2 fields must be at least 4, since they
// are written less 4.
struct SpsSpec {
    int id = 0;
    int profile = 77;
    int level = 30;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    int offsetForNonRefPic = 0;
    int offsetForTopToBottomField = 0;
    std::vector<int> offsetForRefFrame;
    bool frameMbsOnly = true;
    int widthMbs = 22;
    int heightMapUnits = 18;
    uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

inline Bytes sps(const SpsSpec& s) {
    BitWriter b;
    b.u(8, s.profile);
    b.u(8, 0);
    b.u(8, s.level);
    b.ue(s.id);
    if (s.profile == 100) {
        b.ue(1);  // 4:2:0
        b.ue(0);
        b.ue(0);
        b.u(1, 0);
        b.u(1, 1);  // scaling matrices: the first list given, the others not
        b.u(1, 1);
        // Each entry is a difference from the one before, starting from 8: 8 + 8 gives 16, and
        // zeros keep it.
        for (int j = 0; j < 16; ++j) b.se(j == 0 ? 8 : 0);  // 16, then the rest repeat it
        for (int i = 1; i < 8; ++i) b.u(1, 0);
    }
    b.ue(s.log2MaxFrameNum - 4);
    b.ue(s.pocType);
    if (s.pocType == 0) b.ue(s.log2MaxPocLsb - 4);
    if (s.pocType == 1) {
        b.u(1, s.deltaPicOrderAlwaysZero);
        b.se(s.offsetForNonRefPic);
        b.se(s.offsetForTopToBottomField);
        b.ue(s.offsetForRefFrame.size());
        for (int o : s.offsetForRefFrame) b.se(o);
    }
    b.ue(2);
    b.u(1, 0);
    b.ue(s.widthMbs - 1);
    b.ue(s.heightMapUnits - 1);
    b.u(1, s.frameMbsOnly);
    if (!s.frameMbsOnly) b.u(1, 0);
    // Direct 8x8 inference, which the standard requires once frameMbsOnly is false.
    b.u(1, 1);
    const bool cropping = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
    b.u(1, cropping);
    if (cropping)
        for (uint32_t c : s.crop) b.ue(c);
    b.u(1, 0);  // no VUI
    b.trailing();
    return unit(3, 7, b);
}

struct PpsSpec {
    int id = 0;
    int spsId = 0;
    bool bottomFieldPicOrderInFrame = false;
    int sliceGroupMapType = -1;  // -1: one slice group; else two groups of this map type
    int refIdxDefault = 1;
    bool weightedPred = false;
    int weightedBipredIdc = 0;
    bool redundantPicCnt = false;
};

inline Bytes pps(const PpsSpec& p) {
    BitWriter b;
    b.ue(p.id);
    b.ue(p.spsId);
    b.u(1, 0);
    b.u(1, p.bottomFieldPicOrderInFrame);
    // Map type 1 needs no fields beyond the type itself, so it has no branch below.
    if (p.sliceGroupMapType < 0) {
        b.ue(0);
    } else {
        b.ue(1);
        b.ue(p.sliceGroupMapType);
        if (p.sliceGroupMapType == 0) {
            // Run lengths are written less one: 4 map units for the first group, 6 for the second.
            b.ue(3);
            b.ue(5);
        } else if (p.sliceGroupMapType == 2) {
            b.ue(0);
            b.ue(10);
        } else if (p.sliceGroupMapType >= 3 && p.sliceGroupMapType <= 5) {
            b.u(1, 1);
            b.ue(7);
        } else if (p.sliceGroupMapType == 6) {
            b.ue(5);  // six map units, one bit each
            b.u(6, 0x2D);
        }
    }
    b.ue(p.refIdxDefault - 1);
    b.ue(p.refIdxDefault - 1);
    b.u(1, p.weightedPred);
    b.u(2, p.weightedBipredIdc);
    b.se(0);
    b.se(0);
    b.se(-2);
    b.u(1, 1);
    b.u(1, 0);
    b.u(1, p.redundantPicCnt);
    b.trailing();
    return unit(3, 8, b);
}

struct SliceSpec {
    bool idr = false;
    int refIdc = 2;
    uint32_t firstMb = 0;
    int sliceType = 0;  // 0 P, 1 B, 2 I
    uint32_t frameNum = 0;
    bool field = false;
    bool bottom = false;
    uint32_t pocLsb = 0;
    int deltaPocBottom = 0;
    int deltaPoc[2] = {0, 0};
    bool reorderList = false;  // one list modification entry
    // Leave out the closing 0, which the slice builder adds: {{1, 0}} goes out as 1, 0, 0.
    std::vector<std::vector<uint32_t>> mmco;  // operations, each with its values
};

inline Bytes slice(const SliceSpec& s, const SpsSpec& sp, const PpsSpec& pp) {
    BitWriter b;
    b.ue(s.firstMb);
    // Types 5 to 9 mean the same as 0 to 4 but promise that all slices of the picture share the
    // type.
    b.ue(s.sliceType + 5);
    b.ue(pp.id);
    // The width comes from the sequence spec, so the number wraps as in a real stream: with 4
    // bits, 17 goes out as 1.
    b.u(sp.log2MaxFrameNum, s.frameNum);
    if (!sp.frameMbsOnly) {
        b.u(1, s.field);
        if (s.field) b.u(1, s.bottom);
    }
    if (s.idr) b.ue(1);
    if (sp.pocType == 0) {
        b.u(sp.log2MaxPocLsb, s.pocLsb);
        if (pp.bottomFieldPicOrderInFrame && !s.field) b.se(s.deltaPocBottom);
    }
    if (sp.pocType == 1 && !sp.deltaPicOrderAlwaysZero) {
        b.se(s.deltaPoc[0]);
        if (pp.bottomFieldPicOrderInFrame && !s.field) b.se(s.deltaPoc[1]);
    }
    if (pp.redundantPicCnt) b.ue(0);
    const bool bSlice = s.sliceType == 1, pSlice = s.sliceType == 0;
    if (bSlice) b.u(1, 1);
    if (pSlice || bSlice) {
        b.u(1, 1);  // override: two references in each list
        b.ue(1);
        if (bSlice) b.ue(1);
    }
    if (s.sliceType != 2)
        for (int list = 0; list < (bSlice ? 2 : 1); ++list) {
            b.u(1, s.reorderList);
            if (s.reorderList) {
                // Subtract 4 from the predicted picture number (3 is the difference less one); the
                // final 3 ends the list.
                b.ue(0);
                b.ue(3);
                b.ue(3);
            }
        }
    // Only explicit weighting carries a table; a B slice with weightedBipredIdc 2 derives its
    // weights and writes none.
    if ((pp.weightedPred && pSlice) || (pp.weightedBipredIdc == 1 && bSlice)) {
        b.ue(5);
        b.ue(4);
        // Two entries per list, to match the override above; change one and the other must follow.
        // The first has only a luma weight and offset, the second only chroma pairs, -2, -1 and 0,
        // 1, so both flags are seen set and clear.
        for (int list = 0; list < (bSlice ? 2 : 1); ++list)
            for (int i = 0; i < 2; ++i) {
                b.u(1, i == 0);
                if (i == 0) {
                    b.se(-3);
                    b.se(7);
                }
                b.u(1, i == 1);
                if (i == 1)
                    for (int k = 0; k < 4; ++k) b.se(k - 2);
            }
    }
    // Only reference slices carry marking fields: two flags for an IDR picture, otherwise one flag
    // that says whether operations follow.
    if (s.refIdc != 0) {
        if (s.idr) {
            b.u(2, 0);
        } else {
            b.u(1, !s.mmco.empty());
            if (!s.mmco.empty()) {
                for (const auto& op : s.mmco)
                    for (uint32_t v : op) b.ue(v);
                b.ue(0);
            }
        }
    }
    b.se(0);  // slice_qp_delta
    b.u(1, 1);
    b.trailing();
    return unit(s.refIdc, s.idr ? 5 : 1, b);
}

}  // namespace h264test
