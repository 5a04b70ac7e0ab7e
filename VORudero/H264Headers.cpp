/*
 * Reads parameter sets and slice headers bit by bit, keeping the fields that picture order and
 * size depend on and stepping over the rest. Bytes pass through BitReader's cache, which drops
 * prevention bytes, into a local struct that is copied out only once the needed fields are read,
 * so a failed parse leaves the output as it was. Nothing in the syntax marks where a field starts,
 * so skipped values must still be consumed at their exact width. A slice header is read with its
 * PPS and SPS, so both must be in the table first.
 */
#include "H264Headers.h"

namespace h264 {

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool hasChromaFields(uint8_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// A delta that brings next to 0 ends the coded part: the remaining entries repeat last and take no
// bits. With last 8, a first delta of -8 gives 256 % 256 = 0, so the list is over after one code.
bool skipScalingList(BitReader& r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta;
            if (!r.se(delta) || delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

// v is written even when it exceeds max, so the caller must not use it after false.
bool ueAtMost(BitReader& r, uint32_t max, uint32_t& v) { return r.ue(v) && v <= max; }

// The picture size after cropping, from the SPS fields; 0 x 0 when it makes no sense.
void cropSize(Sps& s, uint32_t widthMbs, uint32_t heightMapUnits, const uint32_t crop[4]) {
    // Without frameMbsOnly a map unit covers two macroblock rows, which doubles both the height
    // and the vertical crop step.
    const uint64_t mbHeightFactor = s.frameMbsOnly ? 1 : 2;
    const uint64_t w = (uint64_t{widthMbs} + 1) * 16;
    const uint64_t h = (uint64_t{heightMapUnits} + 1) * 16 * mbHeightFactor;
    const bool mono = s.chromaFormat == 0 || s.separateColourPlane;
    const uint64_t cropX = mono ? 1 : (s.chromaFormat == 3 ? 1 : 2);
    const uint64_t cropY = (mono ? 1 : (s.chromaFormat == 1 ? 2 : 1)) * mbHeightFactor;
    // Example for 4:2:0 with frameMbsOnly: 119 and 67 give 1920 x 1088, and a bottom crop of 4
    // removes 2 * 4 rows, leaving 1080. The sums are 64-bit because one crop value can nearly fill
    // 32 bits.
    const uint64_t cw = cropX * (uint64_t{crop[0]} + crop[1]);
    const uint64_t ch = cropY * (uint64_t{crop[2]} + crop[3]);
    if (cw >= w || ch >= h || w - cw > 0xFFFF || h - ch > 0xFFFF) {
        s.width = s.height = 0;
        return;
    }
    s.width = static_cast<uint32_t>(w - cw);
    s.height = static_cast<uint32_t>(h - ch);
}

bool skipRefPicListModification(BitReader& r) {
    bool present;
    if (!r.flag(present)) return false;
    if (!present) return true;
    // Each round reads at least one bit: the unit's length bounds the loop.
    for (;;) {
        uint32_t idc, v;
        if (!r.ue(idc) || idc > 3) return false;
        if (idc == 3) return true;
        if (!r.ue(v)) return false;
    }
}

bool skipPredWeightTable(BitReader& r, const Sps& sps, const uint32_t refIdx[2], bool bSlice) {
    uint32_t denom;
    if (!r.ue(denom)) return false;
    // Without chroma planes the table has neither the second denominator nor the chroma flags;
    // reading them would shift everything after.
    const bool chroma = sps.chromaFormat != 0 && !sps.separateColourPlane;
    if (chroma && !r.ue(denom)) return false;
    for (int list = 0; list < (bSlice ? 2 : 1); ++list)
        for (uint32_t i = 0; i < refIdx[list]; ++i) {
            bool f;
            int32_t v;
            if (!r.flag(f)) return false;
            if (f && (!r.se(v) || !r.se(v))) return false;
            if (!chroma) continue;
            if (!r.flag(f)) return false;
            if (f)
                for (int k = 0; k < 4; ++k)
                    if (!r.se(v)) return false;
        }
    return true;
}

// Reads the reference marking: its memory management operations, and whether 5 is among them.
bool readRefPicMarking(BitReader& r, bool idr, uint32_t& operations, bool& mmco5) {
    operations = 0;
    mmco5 = false;
    if (idr) return r.skip(2);  // no_output_of_prior_pics, long_term_reference
    bool adaptive;
    if (!r.flag(adaptive)) return false;
    if (!adaptive) return true;
    for (;;) {
        uint32_t op, v;
        if (!r.ue(op) || op > 6) return false;
        if (op == 0) return true;
        ++operations;
        if (op == 5) mmco5 = true;
        // Operand counts differ: operation 3 takes two values, 5 takes none, the others one. A
        // miscount would turn an operand into the next operation code.
        if ((op == 1 || op == 3) && !r.ue(v)) return false;
        if (op == 2 && !r.ue(v)) return false;
        if ((op == 3 || op == 6) && !r.ue(v)) return false;
        if (op == 4 && !r.ue(v)) return false;
    }
}

}  // namespace

// ---- BitReader ----

void BitReader::refill() {
    // A whole byte must fit below the bits already held, so filling stops above 56. That leaves at
    // least 57 bits unless the unit has ended.
    while (m_cached <= 56 && m_pos < m_size) {
        uint8_t b = m_data[m_pos++];
        // In 00 00 03 01 the 03 is dropped and 01 becomes payload. m_zeros outlives the call, so
        // the pattern is found even when it straddles two refills.
        if (m_zeros >= 2 && b == 3) {
            m_zeros = 0;
            if (m_pos >= m_size) return;
            b = m_data[m_pos++];
        }
        m_zeros = b == 0 ? m_zeros + 1 : 0;
        m_cache |= uint64_t{b} << (56 - m_cached);
        m_cached += 8;
    }
}

bool BitReader::bits(int n, uint32_t& v) {
    // An n of 0 would shift by 64, which is undefined. A failed read consumes no bits and leaves v
    // alone.
    if (n < 1 || n > 32) return false;
    if (m_cached < n) refill();
    if (m_cached < n) return false;
    v = static_cast<uint32_t>(m_cache >> (64 - n));
    m_cache <<= n;
    m_cached -= n;
    return true;
}

bool BitReader::flag(bool& v) {
    uint32_t b;
    if (!bits(1, b)) return false;
    v = b != 0;
    return true;
}

bool BitReader::skip(int n) {
    uint32_t v;
    while (n > 0) {
        const int k = n > 32 ? 32 : n;
        if (!bits(k, v)) return false;
        n -= k;
    }
    return true;
}

// Example: 00101 has two leading zeros; after the 1 the remaining 01 is 1, so v = (4 - 1) + 1 = 4.
// With 31 zeros the result reaches at most 2^32 - 2, which still fits.
bool BitReader::ue(uint32_t& v) {
    if (m_cached < 32) refill();
    // The cache holds 57 bits or more while the unit has them: zeros that reach
    // past what it holds are more than 31, or run off the end.
    const int zeros = m_cache ? __builtin_clzll(m_cache) : 64;
    if (zeros > 31 || zeros >= m_cached) return false;
    m_cache <<= zeros + 1;
    m_cached -= zeros + 1;
    uint32_t rest = 0;
    if (zeros > 0 && !bits(zeros, rest)) return false;
    v = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
}

bool BitReader::se(int32_t& v) {
    uint32_t k;
    if (!ue(k)) return false;
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2. The largest code, 2^32 - 2, gives -(2^31 - 1), so the
    // cast keeps the value.
    const int64_t magnitude = (int64_t{k} + 1) / 2;
    v = static_cast<int32_t>(k & 1 ? magnitude : -magnitude);
    return true;
}

// ---- parameter sets ----

bool ParseSps(const uint8_t* nal, std::size_t size, Sps& out) {
    if (!nal || size < 2 || (nal[0] & 0x1F) != kNalSps) return false;
    BitReader r(nal + 1, size - 1);
    Sps s;
    uint32_t v, id;
    if (!r.bits(8, v)) return false;
    s.profile = static_cast<uint8_t>(v);
    if (!r.skip(16) || !ueAtMost(r, kMaxSpsId, id)) return false;  // constraint flags, level
    s.id = static_cast<uint8_t>(id);
    if (hasChromaFields(s.profile)) {
        if (!ueAtMost(r, 3, v)) return false;
        s.chromaFormat = static_cast<uint8_t>(v);
        if (s.chromaFormat == 3 && !r.flag(s.separateColourPlane)) return false;
        bool matrices;
        if (!ueAtMost(r, 6, v) || !ueAtMost(r, 6, v) || !r.skip(1) || !r.flag(matrices)) return false;
        if (matrices)
            for (int i = 0; i < (s.chromaFormat != 3 ? 8 : 12); ++i) {
                bool present;
                if (!r.flag(present)) return false;
                // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64.
                if (present && !skipScalingList(r, i < 6 ? 16 : 64)) return false;
            }
    }
    if (!ueAtMost(r, 12, v)) return false;
    // The stored width is 4 to 16 bits, a count bits() accepts when a slice reads its frame
    // number.
    s.log2MaxFrameNum = static_cast<uint8_t>(v + 4);
    if (!ueAtMost(r, 2, v)) return false;
    s.pocType = static_cast<uint8_t>(v);
    if (s.pocType == 0) {
        if (!ueAtMost(r, 12, v)) return false;
        s.log2MaxPocLsb = static_cast<uint8_t>(v + 4);
    } else if (s.pocType == 1) {
        if (!r.flag(s.deltaPicOrderAlwaysZero) || !r.se(s.offsetForNonRefPic) || !r.se(s.offsetForTopToBottomField) ||
            !ueAtMost(r, 255, v))
            return false;
        // At most 255 entries, exactly what offsetForRefFrame holds.
        s.refFramesInPocCycle = static_cast<uint8_t>(v);
        for (uint32_t i = 0; i < s.refFramesInPocCycle; ++i)
            if (!r.se(s.offsetForRefFrame[i])) return false;
    }
    uint32_t widthMbs, heightMapUnits;
    if (!r.ue(v) || !r.skip(1) || !r.ue(widthMbs) || !r.ue(heightMapUnits) || !r.flag(s.frameMbsOnly)) return false;
    if (!s.frameMbsOnly && !r.skip(1)) return false;  // adaptive frame/field
    bool cropping;
    uint32_t crop[4] = {0, 0, 0, 0};
    if (!r.skip(1) || !r.flag(cropping)) return false;
    if (cropping)
        for (uint32_t& c : crop)
            if (!r.ue(c)) return false;
    // A senseless crop gives 0 x 0 but does not fail the set, whose order fields can still be
    // used. Whatever follows the cropping is not read.
    cropSize(s, widthMbs, heightMapUnits, crop);
    out = s;
    return true;
}

bool ParsePps(const uint8_t* nal, std::size_t size, Pps& out) {
    if (!nal || size < 2 || (nal[0] & 0x1F) != kNalPps) return false;
    BitReader r(nal + 1, size - 1);
    Pps p;
    uint32_t v, groups;
    if (!ueAtMost(r, kMaxPpsId, v)) return false;
    p.id = static_cast<uint8_t>(v);
    if (!ueAtMost(r, kMaxSpsId, v)) return false;
    // The SPS need not have arrived yet: only its id is kept, and ParseSliceHeader looks it up.
    p.spsId = static_cast<uint8_t>(v);
    if (!r.skip(1) || !r.flag(p.bottomFieldPicOrderInFramePresent) || !ueAtMost(r, 7, groups)) return false;
    // groups is one less than the number of slice groups. The map is stepped over to reach the
    // fields after it; type 1 carries nothing.
    if (groups > 0) {
        uint32_t mapType;
        if (!ueAtMost(r, 6, mapType)) return false;
        if (mapType == 0) {
            // One run length per group, so groups + 1 values, while type 2 stores a rectangle for
            // every group but the last.
            for (uint32_t i = 0; i <= groups; ++i)
                if (!r.ue(v)) return false;
        } else if (mapType == 2) {
            for (uint32_t i = 0; i < groups; ++i)
                if (!r.ue(v) || !r.ue(v)) return false;
        } else if (mapType >= 3 && mapType <= 5) {
            if (!r.skip(1) || !r.ue(v)) return false;
        } else if (mapType == 6) {
            uint32_t units;
            if (!r.ue(units)) return false;
            // Bits needed to number groups + 1 groups: 2 means three groups and 2 bits, 4 means
            // five groups and 3 bits.
            const int idBits = groups >= 4 ? 3 : groups >= 2 ? 2 : 1;
            // Each id takes at least one bit: the unit's length ends a long count.
            for (uint64_t i = 0; i <= units; ++i)
                if (!r.skip(idBits)) return false;
        }
    }
    uint32_t l0, l1;
    if (!ueAtMost(r, 31, l0) || !ueAtMost(r, 31, l1) || !r.flag(p.weightedPred) || !r.bits(2, v) || v > 2) return false;
    p.refIdxDefault[0] = static_cast<uint8_t>(l0 + 1);
    p.refIdxDefault[1] = static_cast<uint8_t>(l1 + 1);
    p.weightedBipredIdc = static_cast<uint8_t>(v);
    int32_t s;
    if (!r.se(s) || !r.se(s) || !r.se(s) || !r.skip(2) || !r.flag(p.redundantPicCntPresent)) return false;
    out = p;
    return true;
}

// ---- slice header ----

bool ParseSliceHeader(const uint8_t* nal, std::size_t size, const ParameterSetTable& sets, SliceHeader& out) {
    if (!nal || size < 2) return false;
    SliceHeader h;
    h.nalType = nal[0] & 0x1F;
    h.nalRefIdc = (nal[0] >> 5) & 3;
    if (h.nalType != kNalSlice && h.nalType != kNalIdr) return false;
    BitReader r(nal + 1, size - 1);
    uint32_t v;
    if (!r.ue(h.firstMb) || !ueAtMost(r, 9, v)) return false;
    h.sliceType = static_cast<uint8_t>(v % 5);
    if (!ueAtMost(r, kMaxPpsId, v)) return false;
    h.ppsId = static_cast<uint8_t>(v);
    // From here on field widths and presence come from the sets, so a slice whose PPS or SPS is
    // absent cannot be read.
    const Pps* pps = sets.findPps(h.ppsId);
    const Sps* sps = pps ? sets.findSps(pps->spsId) : nullptr;
    if (!sps) return false;
    if (sps->separateColourPlane && !r.skip(2)) return false;
    if (!r.bits(sps->log2MaxFrameNum, h.frameNum)) return false;
    if (!sps->frameMbsOnly) {
        if (!r.flag(h.field)) return false;
        if (h.field && !r.flag(h.bottom)) return false;
    }
    if (h.idr() && !r.ue(v)) return false;  // idr_pic_id
    if (sps->pocType == 0) {
        if (!r.bits(sps->log2MaxPocLsb, h.pocLsb)) return false;
        // Only a frame carries a bottom delta: a field has a single order count.
        if (pps->bottomFieldPicOrderInFramePresent && !h.field && !r.se(h.deltaPocBottom)) return false;
    }
    if (sps->pocType == 1 && !sps->deltaPicOrderAlwaysZero) {
        if (!r.se(h.deltaPoc[0])) return false;
        if (pps->bottomFieldPicOrderInFramePresent && !h.field && !r.se(h.deltaPoc[1])) return false;
    }
    if (pps->redundantPicCntPresent && !r.ue(h.redundantPicCnt)) return false;
    out = h;

    // The rest only for the reference marking: a slice that stops reading here keeps what it gave.
    const bool b = h.sliceType == 1, p = h.sliceType == 0 || h.sliceType == 3;
    if (b && !r.skip(1)) return true;  // direct_spatial_mv_pred
    uint32_t refIdx[2] = {pps->refIdxDefault[0], pps->refIdxDefault[1]};
    if (p || b) {
        bool override;
        if (!r.flag(override)) return true;
        if (override) {
            if (!ueAtMost(r, 31, v)) return true;
            refIdx[0] = v + 1;
            if (b) {
                if (!ueAtMost(r, 31, v)) return true;
                refIdx[1] = v + 1;
            }
        }
    }
    if (h.sliceType != 2 && h.sliceType != 4) {
        if (!skipRefPicListModification(r)) return true;
        if (b && !skipRefPicListModification(r)) return true;
    }
    // B slices carry a table only with weightedBipredIdc 1; the value 2 has none, so reading one
    // would misplace the marking.
    if (((pps->weightedPred && p) || (pps->weightedBipredIdc == 1 && b)) && !skipPredWeightTable(r, *sps, refIdx, b))
        return true;
    // No marking follows in a non-reference slice, so it counts as read through.
    if (!h.reference()) {
        out.markingRead = true;
        return true;
    }
    // Filled as locals first: a marking that breaks off must not leave a partial count or mmco5 in
    // out.
    uint32_t operations = 0;
    bool mmco5 = false;
    if (readRefPicMarking(r, h.idr(), operations, mmco5)) {
        out.markingRead = true;
        out.markingOperations = operations;
        out.mmco5 = mmco5;
    }
    return true;
}

}  // namespace h264
