#include "PsPacketsReference.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kit {

namespace {

bool startCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// PES_packet_length - 3 - PES_header_data_length; zero or less for damaged packets.
int64_t pesPayloadSize(const uint8_t* p) { return int64_t(p[4] << 8 | p[5]) - 3 - p[8]; }

}  // namespace

size_t PsStripped::total() const {
    size_t t = 0;
    for (const PsRange& r : ranges) t += r.length;
    return t;
}

void StripPesHeader(std::span<const uint8_t> collected, PsStripped* out) {
    out->pes = false;
    out->streamId = 0;
    out->hasPts = false;
    out->pts = 0;
    out->ranges.clear();
    const uint8_t* b = collected.data();
    const size_t n = collected.size();
    size_t at = 0;
    while (at + 4 <= n && startCodeAt(b + at)) {
        const uint8_t id = b[at + 3];
        if (ps::IsSystemId(id)) {
            // More than the head's bytes from its first byte on, as for a whole packet.
            if (n - at <= (id == ps::kPackHeader ? 14u : 6u)) break;
            at += ps::PsPacketLength(b + at);
            continue;
        }
        if (!ps::IsPesId(id) || n - at < 9) break;
        const size_t length = ps::PsPacketLength(b + at);
        const size_t end = std::min(n, at + length);
        const size_t begin = at + 9 + b[at + 8];
        if (!out->pes) {
            if (n - at <= 14) break;  // too short to read its flags and time
            out->pes = true;
            out->streamId = id;
            if (b[at + 7] & 0x80) {
                out->hasPts = true;
                out->pts = ps::PesPts(b + at);
            }
        } else if (begin > n) {
            break;  // a continuation whose header is not all here: the frame ends before it
        }
        if (id == out->streamId && begin < end) {
            if (!out->ranges.empty() && out->ranges.back().offset + out->ranges.back().length == begin)
                out->ranges.back().length += end - begin;
            else
                out->ranges.push_back({begin, end - begin});
        }
        at += length;
    }
}

PsPacketsReference::PsPacketsReference(CFrameList* list, size_t maxAssembly)
    : m_capacity(std::min(kInitialAssembly, maxAssembly)), m_maxAssembly(maxAssembly), m_list(list) {
    m_assembly.reserve(m_capacity);
    m_strip.ranges.reserve(64);
}

int PsPacketsReference::Input(const uint8_t* bytes, size_t count) {
    m_failed = false;
    Reader reader{this};
    m_walker.Input(bytes, count, reader);
    return m_failed ? -1 : 0;
}

void PsPacketsReference::Reset() {
    m_walker.Reset();
    m_complete = false;
    m_payload = false;
    m_continued = false;
    m_continuedId = 0;
    m_dropping = false;
    m_timeStampUs = 0;
    m_assembly.clear();
}

bool PsPacketsReference::packet(const uint8_t* p, const ps::PsStart& s) {
    const bool pes = ps::IsPesId(s.id);
    // A frame goes on across the packets of other streams (audio between the
    // pieces of a picture): they are passed over. Only a picture ends a continued
    // audio frame, which is dropped anyway.
    if (ps::IsOtherStreamId(s.id) ||
        (pes && m_continued && s.id != m_continuedId && (ps::IsAudioId(s.id) || !ps::IsAudioId(m_continuedId))))
        return false;
    // Only a PES packet's PTS/DTS flags begin a new frame; system packets between a
    // continued packet and its continuation belong to the frame.
    if (pes && m_continued && (s.id != m_continuedId || (p[7] & 0xC0) != 0)) emit();
    if (pes) {
        m_continued = s.length > static_cast<size_t>(kContinuedLength) + 6;
        m_continuedId = s.id;
    }
    m_complete = false;
    m_payload = pes && pesPayloadSize(p) > 0;
    return true;
}

void PsPacketsReference::bytes(const uint8_t* p, size_t n, bool ended) {
    if (ended && m_payload) m_complete = true;
    if (!m_dropping && !append(p, n)) {
        m_assembly.clear();
        m_dropping = true;
        m_failed = true;
    }
    if (m_complete && !m_continued) emit();
}

bool PsPacketsReference::append(const uint8_t* p, size_t n) {
    const size_t size = m_assembly.size();
    if (n > m_capacity - size) {
        size_t capacity = m_capacity;
        while (capacity - size < n) {
            if (capacity + kGrowStep > m_maxAssembly) return false;
            capacity += kGrowStep;
        }
        try {
            m_assembly.reserve(capacity);
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_capacity = capacity;
    }
    m_assembly.insert(m_assembly.end(), p, p + n);
    return true;
}

void PsPacketsReference::emit() {
    const bool dropped = m_dropping;
    m_dropping = false;
    if (dropped || m_assembly.empty()) {
        m_assembly.clear();
        return;
    }
    PsStripped& s = m_strip;
    StripPesHeader(m_assembly, &s);
    if (s.pes && s.hasPts)
        m_timeStampUs = s.pts * 100 / 9;
    else
        m_timeStampUs += ps::kFrameStepUs;
    // Without a PES packet nothing tells audio from video: the bytes are dropped.
    if (s.pes && !ps::IsAudioId(s.streamId)) {
        size_t length = m_assembly.size();  // nothing behind the headers: the bytes go as they stand
        if (s.total() > 0) {
            // The ranges, joined at the front.
            length = 0;
            for (const PsRange& r : s.ranges) {
                std::memmove(m_assembly.data() + length, m_assembly.data() + r.offset, r.length);
                length += r.length;
            }
        }
        ps::PushPsFrame(m_list, {m_assembly.data(), length}, m_timeStampUs);
    }
    m_assembly.clear();
}

}  // namespace kit
