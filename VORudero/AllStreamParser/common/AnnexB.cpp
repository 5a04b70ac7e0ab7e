#include "VORudero/AllStreamParser/common/AnnexB.h"

#include <algorithm>
#include <cstring>

namespace annexb {

namespace {

// The first 00 00 01 at or after from.
size_t findCode(const uint8_t* b, size_t n, size_t from) {
    size_t i = from;
    while (i + 3 <= n) {
        // The 01 of a start code stands two bytes on.
        const void* one = std::memchr(b + i + 2, 1, n - i - 2);
        if (one == nullptr) break;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - b);
        if (b[at - 1] == 0 && b[at - 2] == 0) return at - 2;
        i = at - 1;
    }
    return kNone;
}

}  // namespace

StartCode FindStartCode(std::span<const uint8_t> bytes, size_t from) {
    const size_t at = findCode(bytes.data(), bytes.size(), from);
    if (at == kNone) return {};
    StartCode s;
    s.position = at;
    s.length = 3;
    // A fourth leading zero makes it the four-byte form, unless that zero lies
    // before where the search began.
    if (at > from && bytes[at - 1] == 0) {
        --s.position;
        s.length = 4;
    }
    return s;
}

namespace {

constexpr uint64_t kMaxStepUs = 1000000;  // a measured picture interval beyond a second is not the rate
constexpr size_t kLookahead = 16;         // held beyond the bound: a start code and the bytes that tell what follows it
constexpr size_t kMaxMarks = 64;          // packets remembered for the pictures that begin in them

}  // namespace

PictureAssembler::PictureAssembler(size_t maxPicture, uint64_t stepUs)
    : m_max(maxPicture), m_held(maxPicture + kLookahead), m_defaultStepUs(stepUs), m_stepUs(stepUs) {}

void PictureAssembler::Reset() {
    m_held.clear();
    m_heldAt = 0;
    m_begun = false;
    m_collecting = false;
    m_scan = 0;
    m_floor = 0;
    m_unit = kNone;
    m_header = 0;
    m_slices = false;
    m_pictureTimeUs = 0;
    m_marks.clear();
    m_lastTimeUs = 0;
    m_stepUs = m_defaultStepUs;
    m_timedUs = 0;
    m_sinceTimed = 0;
    m_timed = false;
}

void PictureAssembler::BeginPacket(bool hasTime, uint64_t timeUs, uint64_t noTimeStepUs) {
    const Mark m{m_heldAt + m_held.size(), timeUs, noTimeStepUs, hasTime, false};
    // A packet that brought no bytes gives way to the one that follows it.
    if (!m_marks.empty() && m_marks.back().at == m.at)
        m_marks.back() = m;
    else
        m_marks.push_back(m);
    if (m_marks.size() > kMaxMarks) m_marks.pop_front();
}

bool PictureAssembler::AddBytes(std::span<const uint8_t> bytes, EmitFn emit, void* target) {
    m_dropped = false;
    while (!bytes.empty()) {
        if (m_held.space() == 0) Overflow();
        const size_t n = m_held.appendSome(bytes.data(), bytes.size());
        bytes = bytes.subspan(n);
        Scan(emit, target);
    }
    return !m_dropped;
}

// Reads the units of the held bytes from where the last scan stopped. A unit is
// read once its header byte is in, and a slice's once the byte behind it is,
// which says whether it is a picture's first slice.
void PictureAssembler::Scan(EmitFn emit, void* target) {
    for (;;) {
        const uint8_t* v = m_held.data();
        const size_t size = m_held.size();
        if (m_unit == kNone) {
            const size_t code = findCode(v, size, m_scan);
            if (code == kNone) {
                // A code may still end in the last two bytes.
                if (size >= 2 && m_scan < size - 2) m_scan = size - 2;
                break;
            }
            m_unit = code > m_floor && v[code - 1] == 0 ? code - 1 : code;
            m_header = code + 3;
        }
        if (m_header >= size) break;
        const uint8_t type = NalType(v[m_header]);
        const bool slice = IsVcl(type);
        if (slice && m_header + 1 >= size) break;
        const bool opens = BeginsAfterSlices(type) || (slice && (v[m_header + 1] & 0x80) != 0);
        if (opens && (!m_begun || m_slices)) Boundary(m_unit, emit, target);
        if (slice) m_slices = true;
        m_floor = m_scan = m_header;
        m_unit = kNone;
    }
    PruneMarks();
}

// A picture begins at the held offset `at`: the one before it is whole.
void PictureAssembler::Boundary(size_t at, EmitFn emit, void* target) {
    if (m_collecting && at <= m_max) {
        emit(target, Picture{{m_held.data(), at}, m_pictureTimeUs, m_heldAt});
    } else if (at > 0) {
        m_dropped = true;  // bytes before the first picture, or of one beyond the bound
    }
    Discard(at);
    m_begun = true;
    m_collecting = true;
    m_slices = false;
    m_pictureTimeUs = TimeOfPictureAt(m_heldAt);
}

// The store is full and no picture begins in it: the picture held is beyond the
// bound (or the search has found none yet). Its bytes go; the search goes on.
void PictureAssembler::Overflow() {
    m_collecting = false;
    m_dropped = true;
    Discard(m_unit != kNone ? m_unit : std::max(m_floor, m_scan > 0 ? m_scan - 1 : 0));
}

void PictureAssembler::Discard(size_t n) {
    m_held.consume(n);
    m_heldAt += n;
    m_scan = m_scan > n ? m_scan - n : 0;
    m_floor = m_floor > n ? m_floor - n : 0;
    if (m_unit != kNone) {
        m_unit -= n;
        m_header -= n;
    }
}

// Each picture that begins takes the time of the packet it begins in when it is
// the first to begin there, else follows the last one.
uint64_t PictureAssembler::TimeOfPictureAt(uint64_t streamPos) {
    Mark* mark = nullptr;
    for (auto it = m_marks.rbegin(); it != m_marks.rend(); ++it) {
        if (it->at <= streamPos) {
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
        t = m_lastTimeUs + (mark != nullptr && !mark->used ? mark->noTimeStepUs : m_stepUs);
    }
    if (mark != nullptr) mark->used = true;
    m_lastTimeUs = t;
    ++m_sinceTimed;
    return t;
}

// Only the last packet that begins at or before the earliest place a picture
// can still begin is needed.
void PictureAssembler::PruneMarks() {
    const size_t earliest = m_unit != kNone ? m_unit : std::max(m_floor, m_scan > 0 ? m_scan - 1 : 0);
    const uint64_t at = m_heldAt + earliest;
    while (m_marks.size() >= 2 && m_marks[1].at <= at) m_marks.pop_front();
}

}  // namespace annexb
