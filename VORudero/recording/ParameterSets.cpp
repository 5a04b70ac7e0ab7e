#include "ParameterSets.h"

#include <algorithm>

#include "VORudero/AllStreamParser/common/AnnexB.h"

namespace {

// Real sets are a few dozen bytes; a longer one is not kept, which bounds what a
// device can make a recorder hold (and avcC stores lengths in 16 bits).
constexpr std::size_t kMaxSetBytes = 4096;

// The Exp-Golomb code that begins `skip` bits into the unit's payload (after its
// header byte), emulation prevention bytes left out, when it is at most max.
bool leadingCode(const uint8_t* nal, std::size_t size, int skip, uint32_t max, uint32_t& value) {
    // Eight payload bytes hold the skipped bits and any code up to 255 (17 bits).
    uint64_t bits = 0;
    int have = 0, zeros = 0;
    for (std::size_t i = 1; i < size && have < 64; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        bits |= uint64_t{nal[i]} << (56 - have);
        have += 8;
    }
    if (have <= skip) return false;
    bits <<= skip;
    have -= skip;
    const int lead = bits ? __builtin_clzll(bits) : 64;
    if (lead > 16 || 2 * lead + 1 > have) return false;
    // The code's 2 x lead + 1 bits read as a number are the value plus one.
    const uint64_t v = (bits >> (63 - 2 * lead)) - 1;
    if (v > max) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool ParameterSets::SpsId(const uint8_t* nal, std::size_t size, uint32_t& id) {
    // After profile, constraint flags and level.
    return size > 0 && annexb::NalType(nal[0]) == annexb::kNalSps && leadingCode(nal, size, 24, kMaxSpsId, id);
}

bool ParameterSets::PpsId(const uint8_t* nal, std::size_t size, uint32_t& id) {
    return size > 0 && annexb::NalType(nal[0]) == annexb::kNalPps && leadingCode(nal, size, 0, kMaxPpsId, id);
}

void ParameterSets::keep(const uint8_t* nal, std::size_t size) {
    uint32_t id = 0;
    auto store = [&](std::vector<uint8_t>& set) {
        if (size > kMaxSetBytes) {
            if (set.empty()) return false;
            set.clear();
            return true;
        }
        if (set.size() == size && std::equal(set.begin(), set.end(), nal)) return false;
        set.assign(nal, nal + size);
        return true;
    };
    if (SpsId(nal, size, id)) {
        bool changed = store(m_sps[id]);
        const int self = static_cast<int>(id);
        const int last = !m_sps[id].empty() ? self : m_lastSps == self ? -1 : m_lastSps;
        changed = changed || last != m_lastSps;
        m_lastSps = last;
        if (changed) ++m_version;
    } else if (PpsId(nal, size, id)) {
        if (store(m_pps[id])) ++m_version;
    }
}

bool ParameterSets::complete() const {
    auto any = [](const auto& sets) {
        for (const auto& s : sets)
            if (!s.empty()) return true;
        return false;
    };
    return any(m_sps) && any(m_pps);
}

H264ParameterSets ParameterSets::description() const {
    H264ParameterSets d;
    if (m_lastSps >= 0) d.sps.push_back(m_sps[static_cast<std::size_t>(m_lastSps)]);
    for (std::size_t id = 0; id < m_sps.size(); ++id)
        if (!m_sps[id].empty() && static_cast<int>(id) != m_lastSps) d.sps.push_back(m_sps[id]);
    for (const auto& p : m_pps)
        if (!p.empty()) d.pps.push_back(p);
    return d;
}
