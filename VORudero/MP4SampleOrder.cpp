#include "MP4SampleOrder.h"

#include <algorithm>
#include <numeric>

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// first_mb_in_slice of a slice unit (the first field after the header byte), or
// none when it does not read.
bool firstMacroblock(const uint8_t* nal, std::size_t size, uint32_t& mb) {
    if (size < 2) return false;
    h264::BitReader r(nal + 1, size - 1);
    return r.ue(mb);
}

}  // namespace

FrameReading MP4SampleOrder::read(const uint8_t* units, std::size_t size) {
    FrameReading f;
    h264::OrderState state = m_pictures.state();
    int pictures = 0;
    for (std::size_t at = 0; at + 4 <= size;) {
        const uint32_t n = be32(units + at);
        if (n == 0 || n > size - at - 4) break;
        const uint8_t* nal = units + at + 4;
        at += 4 + std::size_t{n};
        const uint8_t type = nal[0] & 0x1F;
        if (type == h264::kNalSps || type == h264::kNalPps) {
            m_pictures.parameterSet(nal, n);
            continue;
        }
        if (type != h264::kNalSlice && type != h264::kNalIdr) continue;
        if (type == h264::kNalIdr) f.idr = true;
        // A slice after the first begins a picture of its own when it starts at the
        // top (the way pictures follow one another within one frame).
        uint32_t mb = 0;
        if (pictures > 0 && (!firstMacroblock(nal, n, mb) || mb != 0)) continue;
        const h264::Picture p = m_pictures.analyse(nal, n, state);
        const bool second = h264::PictureOrder::completesField(state, p);
        if (pictures == 0) {
            f.picture = true;
            f.secondField = second;
            f.restart = !p.known || p.idr || p.mmco5 || m_nextRestarts;
            f.order = p.order;
            f.setsKnown = p.known;
            f.spsId = p.spsId;
            f.ppsId = p.ppsId;
            if (p.known) {
                const h264::Sps* sps = m_pictures.sets().findSps(p.spsId);
                f.width = sps->width;
                f.height = sps->height;
            }
        } else if (second) {
            f.order = std::min(f.order, p.order);
        } else if (!p.known || p.idr || p.mmco5) {
            f.restartAfter = true;
        }
        h264::PictureOrder::advance(state, p);
        ++pictures;
    }
    f.after = state;
    return f;
}

void MP4SampleOrder::commit(const FrameReading& frame, bool inFile) {
    if (!frame.picture) return;
    m_pictures.setState(frame.after);
    if (!inFile) return;
    if (joinsLastSample(frame)) {
        m_orders.back() = std::min(m_orders.back(), frame.order);
    } else {
        m_orders.push_back(frame.order);
        m_restarts.push_back(frame.restart || m_orders.size() == 1 ? 1 : 0);
    }
    // An unreadable picture is shown in its place: what follows it begins anew.
    m_nextRestarts = frame.restartAfter || !frame.setsKnown;
}

void MP4SampleOrder::startFile() {
    m_orders.clear();
    m_restarts.clear();
    m_nextRestarts = false;
}

bool MP4SampleOrder::compositionOffsets(std::vector<uint32_t>& offsets, uint32_t& shift) const {
    offsets.clear();
    shift = 0;
    const std::size_t n = m_orders.size();
    // shown[i]: the place of sample i in display order. Each run from one restart to
    // the next is shown after the runs before it, in the order of its counts.
    std::vector<uint32_t> shown(n);
    std::vector<uint32_t> byOrder(n);
    std::iota(byOrder.begin(), byOrder.end(), 0u);
    bool reordered = false;
    for (std::size_t begin = 0; begin < n;) {
        std::size_t end = begin + 1;
        while (end < n && !m_restarts[end]) ++end;
        std::stable_sort(byOrder.begin() + static_cast<std::ptrdiff_t>(begin),
                         byOrder.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](uint32_t a, uint32_t b) { return m_orders[a] < m_orders[b]; });
        for (std::size_t k = begin; k < end; ++k) {
            shown[byOrder[k]] = static_cast<uint32_t>(k);
            reordered = reordered || byOrder[k] != k;
        }
        begin = end;
    }
    if (!reordered) return false;
    // A sample shown before its decoding time is delayed, with all the others, by
    // the most any of them is early.
    for (std::size_t i = 0; i < n; ++i)
        if (i > shown[i]) shift = std::max(shift, static_cast<uint32_t>(i - shown[i]));
    offsets.resize(n);
    for (std::size_t i = 0; i < n; ++i) offsets[i] = shown[i] + shift - static_cast<uint32_t>(i);
    return true;
}
