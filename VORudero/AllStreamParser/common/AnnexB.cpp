#include "VORudero/AllStreamParser/common/AnnexB.h"

#include <cstring>

namespace annexb {

StartCode FindStartCode(std::span<const uint8_t> bytes, size_t from) {
    const uint8_t* b = bytes.data();
    const size_t n = bytes.size();
    size_t i = from;
    while (i + 3 <= n) {
        // The 01 of a start code stands two bytes on.
        const void* one = std::memchr(b + i + 2, 1, n - i - 2);
        if (one == nullptr) break;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - b);
        if (b[at - 1] == 0 && b[at - 2] == 0) {
            StartCode s;
            s.position = at - 2;
            s.length = 3;
            // A fourth leading zero makes it the four-byte form, unless that zero
            // lies before where the search began.
            if (s.position > from && b[s.position - 1] == 0) {
                --s.position;
                s.length = 4;
            }
            return s;
        }
        i = at - 1;
    }
    return {};
}

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr uint64_t kMaxStepUs = 1000000;  // a measured picture interval beyond a second is not the rate
constexpr size_t kMaxMarks = 64;          // chunks remembered for the pictures that begin in them

bool beginsAfterSlices(uint8_t type) {
    return type == kNalSei || type == kNalSps || type == kNalPps || type == kNalDelimiter || (type >= 14 && type <= 18);
}

bool firstMbZero(std::span<const uint8_t> bytes, const Nal& n) {
    return n.header + 1 < n.end && (bytes[n.header + 1] & 0x80) != 0;
}

// The chunk begins with a start code whose unit may open a picture: not the
// second slice of one, nor a data partition behind its first.
bool beginsAtUnit(std::span<const uint8_t> chunk) {
    const StartCode s = FindStartCode(chunk);
    if (!s.found() || s.position != 0 || s.payload() >= chunk.size()) return false;
    const uint8_t type = NalType(chunk[s.payload()]);
    if (type == 3 || type == 4) return false;
    if (IsVcl(type)) return s.payload() + 1 < chunk.size() && (chunk[s.payload() + 1] & 0x80) != 0;
    return true;
}

// The first unit that opens a picture when a picture with slices is in progress.
size_t firstPictureStart(std::span<const uint8_t> bytes) {
    size_t found = kNone;
    ForEachNal(bytes, [&](const Nal& n) {
        if (found != kNone) return;
        if (beginsAfterSlices(n.type) || (IsVcl(n.type) && firstMbZero(bytes, n))) found = n.begin;
    });
    return found;
}

// Where each picture of bytes begins (the first at 0), and whether it has slices.
void cut(std::span<const uint8_t> bytes, std::vector<size_t>* starts, std::vector<uint8_t>* sliceFlags) {
    starts->assign(1, 0);
    sliceFlags->assign(1, 0);
    bool slices = false;
    ForEachNal(bytes, [&](const Nal& n) {
        bool begins = false;
        if (IsVcl(n.type)) {
            begins = slices && firstMbZero(bytes, n);
            slices = true;
        } else if (beginsAfterSlices(n.type)) {
            begins = slices;
            if (begins) slices = false;
        }
        if (begins && n.begin > 0) {
            starts->push_back(n.begin);
            sliceFlags->push_back(0);
        }
        if (IsVcl(n.type)) sliceFlags->back() = 1;
    });
}

}  // namespace

void AccessUnitStarts(std::span<const uint8_t> bytes, std::vector<size_t>* starts) {
    std::vector<uint8_t> flags;
    cut(bytes, starts, &flags);
}

PictureAssembler::PictureAssembler(size_t maxPicture, uint64_t stepUs)
    : m_pending(maxPicture), m_defaultStepUs(stepUs), m_stepUs(stepUs) {
    m_out.reserve(16);
    m_starts.reserve(16);
    m_sliceFlags.reserve(16);
}

void PictureAssembler::Reset() {
    m_pending.clear();
    m_synced = false;
    m_pendingTimed = false;
    m_marks.clear();
    m_streamPos = 0;
    m_pendingTimeUs = 0;
    m_lastTimeUs = 0;
    m_lastChunkAligned = false;
    m_stepUs = m_defaultStepUs;
    m_timedUs = 0;
    m_sinceTimed = 0;
    m_timed = false;
}

std::span<const uint8_t> PictureAssembler::Gather(std::span<const uint8_t> chunk, bool hasTime, uint64_t timeUs,
                                                  uint64_t noTimeStepUs) {
    m_out.clear();
    m_dropped = false;
    const bool aligned = beginsAtUnit(chunk);
    m_marks.push_back({m_streamPos, m_streamPos + chunk.size(), timeUs, hasTime, false});
    if (m_marks.size() > kMaxMarks) m_marks.pop_front();
    m_streamPos += chunk.size();
    // Nothing held and a chunk that does not open a picture: the tail of one
    // that went out whole-chunk too soon.
    if (m_synced && m_pending.empty() && !aligned) m_synced = false;
    if (!m_pending.empty() && !m_pending.append(chunk)) {
        // The picture outgrew its bound: it goes, and so does the rest of it here.
        m_pending.clear();
        m_pendingTimed = false;
        m_synced = false;
        m_dropped = true;
    }
    m_gathered = m_pending.empty() ? chunk : m_pending.view();
    std::span<const uint8_t> bytes = m_gathered;
    size_t base = bytes.size() - chunk.size();  // where the chunk begins in bytes
    size_t skipped = 0;
    if (!m_synced) {
        // Up to the first unit that opens a picture.
        skipped = firstPictureStart(bytes);
        if (skipped == kNone) {
            // Keep what may still become the head of one: the last unit, or the
            // bytes a start code split here may need.
            size_t keep = bytes.size() > 4 ? bytes.size() - 4 : 0;
            ForEachNal(bytes, [&](const Nal& n) { keep = n.begin; });
            m_dropped = m_dropped || keep > 0;
            m_keepFrom = keep;
            m_pendingTimed = false;
            m_lastChunkAligned = false;
            return {};
        }
        m_dropped = m_dropped || skipped > 0;
        bytes = bytes.subspan(skipped);
        base = base > skipped ? base - skipped : 0;
        m_synced = true;
    }

    cut(bytes, &m_starts, &m_sliceFlags);

    // Times: each picture that begins here takes the time of the chunk it
    // begins in when it is the first to begin there, else follows the last.
    const size_t count = m_starts.size();
    m_times.assign(count, m_pendingTimeUs);
    const uint64_t origin = m_streamPos - m_gathered.size() + skipped;  // bytes[0] in the stream
    for (size_t i = m_pendingTimed ? 1 : 0; i < count; ++i) {
        const uint64_t at = origin + m_starts[i];
        Mark* mark = nullptr;
        for (auto it = m_marks.rbegin(); it != m_marks.rend(); ++it) {
            if (it->begin <= at && at < it->end) {
                mark = &*it;
                break;
            }
        }
        uint64_t t;
        if (mark != nullptr && !mark->used && mark->hasTime) {
            if (m_timed && m_sinceTimed > 0 && mark->timeUs > m_timedUs) {
                const uint64_t step = (mark->timeUs - m_timedUs) / m_sinceTimed;
                if (step > 0 && step <= kMaxStepUs) m_stepUs = step;
            }
            m_timed = true;
            m_timedUs = mark->timeUs;
            m_sinceTimed = 0;
            t = mark->timeUs;
        } else {
            t = m_lastTimeUs + (mark != nullptr && !mark->used ? noTimeStepUs : m_stepUs);
        }
        if (mark != nullptr) mark->used = true;
        m_times[i] = t;
        m_lastTimeUs = t;
        ++m_sinceTimed;
        while (!m_marks.empty() && m_marks.front().end <= at) m_marks.pop_front();
    }

    for (size_t i = 0; i + 1 < count; ++i)
        if (m_sliceFlags[i]) m_out.push_back({m_starts[i], m_starts[i + 1] - m_starts[i], m_times[i]});
    const size_t last = count - 1;
    if (aligned && m_lastChunkAligned && m_sliceFlags[last]) {
        m_out.push_back({m_starts[last], bytes.size() - m_starts[last], m_times[last]});
        m_keepFrom = m_gathered.size();
    } else {
        m_keepFrom = skipped + m_starts[last];
        m_pendingTimeUs = m_times[last];
        m_pendingTimed = true;
    }
    m_lastChunkAligned = aligned;
    return bytes;
}

bool PictureAssembler::Keep() {
    const std::span<const uint8_t> bytes = m_gathered;
    m_gathered = {};
    if (m_keepFrom >= bytes.size()) {
        m_pending.clear();
        m_pendingTimed = false;
    } else if (!m_pending.empty()) {
        m_pending.consume(m_keepFrom);  // the gathered bytes are the held ones
    } else if (!m_pending.append(bytes.subspan(m_keepFrom))) {
        m_synced = false;
        m_pendingTimed = false;
        m_dropped = true;
    }
    return !m_dropped;
}

}  // namespace annexb
