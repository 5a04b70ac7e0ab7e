#include "MP4SampleOrder.h"

#include <algorithm>
#include <numeric>

#include "VORudero/AllStreamParser/common/AnnexB.h"

FrameReading MP4SampleOrder::read(const uint8_t* annexB, std::size_t size, const FrameUnits& units) {
    FrameReading f;
    if (!annexB || size == 0) return f;
    for (const auto& [at, n] : units.sets)
        if (at < size && n <= size - at) m_sets.keep(annexB + at, n);
    // The units before the first slice, and that slice's header: the parser reads
    // no further, and a frame's later bytes (its pictures' data) are not scanned.
    std::size_t readTo = size;
    if (units.picture() && units.firstSlice < size) {
        f.picture = true;
        f.idr = units.firstSliceType == annexb::kNalIdr;
        readTo = std::min(size, units.firstSlice + PictureReader::kSliceBytesRead);
    }
    // Also a frame without a slice: the parser keeps its parameter sets.
    const PictureReading p = m_reader.read(annexB, readTo);
    if (!f.picture) return f;
    f.known = p.read;
    f.order = p.order;
    f.width = p.width;
    f.height = p.height;
    // A second field never begins with an IDR slice: that begins a picture of its own.
    f.secondField = p.read && p.pairsWithLast && m_lastIsFirstField && !f.idr;
    f.restart = !p.read || f.idr || m_nextRestarts;
    m_lastIsFirstField = p.read && p.field && !f.secondField;
    return f;
}

void MP4SampleOrder::commit(const FrameReading& frame, bool inFile) {
    if (!frame.picture || !inFile) return;
    if (joinsLastSample(frame)) {
        m_orders.back() = std::min(m_orders.back(), frame.order);
    } else {
        m_orders.push_back(frame.order);
        m_restarts.push_back(frame.restart || m_orders.size() == 1 ? 1 : 0);
    }
    // An unreadable picture is shown in its place: what follows it begins anew.
    m_nextRestarts = !frame.known;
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
