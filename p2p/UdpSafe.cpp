/*
 * Cuts outgoing messages into numbered slices, repeats those not acknowledged in time, and on the
 * receiving side sorts slices and joins them into frames. The sender's InputData copies slices
 * into the ring and lists them, pick chooses which goes out next, and OnRecvAck only marks them;
 * their ring space comes back at the next InputData. The receiver's InputData files slices by
 * sequence number and queues acknowledgements for GetAck, while GetFrame joins a finished run.
 * Neither side owns a socket or thread, so the caller moves the bytes and keeps polling. Each
 * helper guards its state with one mutex.
 */
#include "UdpSafe.h"

#include <chrono>
#include <cstring>

#include "base/Log.h"

namespace p2p {
namespace {

constexpr const char* kSender = "CUdpSafeSendHelper";

// Cut to 32 bits, the count wraps after about 49.7 days. Readings are only subtracted as unsigned
// values, which stays right across a wrap: 5 - 0xFFFFFFFB is 10.
uint32_t steadyMs32() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

void WriteSliceHeader(uint8_t* out, uint32_t seq, uint8_t flags) {
    std::memcpy(out, "XMIP", 4);
    // Lowest byte first, as get32 reads it back on any host: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
    out[8] = 1;
    out[9] = flags;
    out[10] = out[11] = 0;
}

bool ReadSliceHeader(const uint8_t* p, size_t n, SliceHeader* out) {
    // The length test precedes memcmp, so a short datagram is not read past its end. On false, out
    // keeps its old values.
    if (!p || n < kSliceHeader || std::memcmp(p, "XMIP", 4) != 0) return false;
    out->seq = get32(p + 4);
    out->flags = p[9];
    return true;
}

bool IsSliceAck(const uint8_t* p, size_t n, uint32_t* seq) {
    SliceHeader h;
    if (!ReadSliceHeader(p, n, &h) || !(h.flags & kSliceAck) || (h.flags & kSliceData)) return false;
    *seq = h.seq;
    return true;
}

int CompareSeq(uint32_t a, uint32_t b) {
    if (a == b) return 0;
    // A gap above 100000 is taken to mean that one number has wrapped, which turns the order
    // round. With a = 5 and b = 0xFFFFFFFF the gap is 4294967290, so a counts as later and the
    // result is 1.
    const uint32_t d = a > b ? a - b : b - a;
    if (a > b) return d <= 100000 ? 1 : -1;
    return d <= 100000 ? -1 : 1;
}

// ---- ring ----

vfs_ring* vfs_ring_init(vfs_ring* r, uint8_t* buffer, size_t size, size_t largest) {
    r->base = buffer;
    r->write = r->snapshot = r->release = 0;
    r->end = size;
    r->size = size;
    r->wrap = 0;
    r->largest = largest;
    return r;
}

// Finds room without taking it: the space is used up only by vfs_ring_fill_commit, so asking twice
// with no commit or release between gives the same answer.
uint8_t* vfs_ring_fill_get_addr(vfs_ring* r) {
    // The room a record may take: its step, not only its bytes, must fit before
    // unreleased data, or a later record would overwrite an unacknowledged one.
    const int64_t need = static_cast<int64_t>(RingStep(r->largest));
    r->snapshot = r->release;
    // wrap is 1 while the writer is a lap ahead of the release point, so free space ends at
    // snapshot. Once release lies below write again, both are on one lap and free space runs up to
    // end.
    if (r->wrap && r->snapshot < r->write) r->wrap = 0;
    int64_t avail = static_cast<int64_t>(r->wrap ? r->snapshot : r->end) - static_cast<int64_t>(r->write);
    if (avail < 0 || avail > static_cast<int64_t>(r->size)) {
        VOR_LOG_ERROR("at vfs_ring_fill_get_addr()  avail=%lld, r->size=%zu<<<<<1 ERROR>>>>>>>\n",
                      static_cast<long long>(avail), r->size);
        return nullptr;
    }
    if (avail >= need) return r->base + r->write;
    if (r->wrap) return nullptr;  // waiting at the base for released space
    // The tail is too short, so writing moves to the base. With size 10240 and largest 1280 a
    // record needs 1312 bytes: after seven, write is 9184 and 1056 are left. If only the first
    // record is released, snapshot is 1280 and the result is null; after the second it is 2592 and
    // base is returned.
    r->wrap = 1;
    r->write = 0;
    avail = static_cast<int64_t>(r->snapshot);
    if (avail > static_cast<int64_t>(r->size)) {
        VOR_LOG_ERROR("at vfs_ring_fill_get_addr()  avail=%lld, r->size=%zu<<<<<2 ERROR>>>>>>>\n",
                      static_cast<long long>(avail), r->size);
        return nullptr;
    }
    return avail >= need ? r->base : nullptr;
}

int vfs_ring_fill_commit(vfs_ring* r, size_t len) {
    r->snapshot = r->release;
    if (r->wrap && r->snapshot < r->write) r->wrap = 0;
    // The step always goes past the record's last byte, even for a multiple of 32: 64 bytes take
    // 96. A release at the record's end therefore stays below write. Were the two equal, a fully
    // released ring would still look wrapped and full.
    r->write += RingStep(len);
    // write has moved before these checks, so -1 reports a bad record but does not undo it.
    if (r->end < r->write) return -1;
    if (r->wrap && r->snapshot < r->write) return -1;
    if (!r->wrap && r->write < r->snapshot) return -1;
    if (len > r->largest) return -1;
    const int64_t avail = static_cast<int64_t>(r->wrap ? r->snapshot : r->end) - static_cast<int64_t>(r->write);
    return avail >= 0 && avail <= static_cast<int64_t>(r->size) ? 0 : -1;
}

// Frees everything up to address, not a single record, so releases must follow the order of
// writing.
int vfs_ring_release(vfs_ring* r, const uint8_t* address) {
    if (address < r->base || address > r->base + r->end) return -1;
    r->release = static_cast<size_t>(address - r->base);
    return 0;
}

// Returns 0 when a record of the largest size would fit and 1 when not. It asks on a copy because
// the question itself can move write to the base.
int vfs_ring_can_fill(const vfs_ring* r) {
    vfs_ring copy = *r;
    return vfs_ring_fill_get_addr(&copy) ? 0 : 1;
}

// ---- sender ----

I_UdpSafeSendHelper* CreateUdpSafeSendHelper() { return new CUdpSafeSendHelper(); }

CUdpSafeSendHelper::CUdpSafeSendHelper() : m_clock(steadyMs32) {}

CUdpSafeSendHelper::~CUdpSafeSendHelper() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_slices.clear();
}

// Applies to slices cut from now on. Once the ring exists, a value above its largest has no
// further effect.
int CUdpSafeSendHelper::SetMTUSize(int mtu) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_MTUSize = mtu < kSliceMtuMin ? kSliceMtuMin : mtu > kSliceMtuMax ? kSliceMtuMax : mtu;
    return 0;
}

// Only the value in force at the first InputData shapes the ring; a later one changes just what
// bufSize() reports.
int CUdpSafeSendHelper::SetBufSize(int size) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_bufSize = size < kRingMin ? kRingMin : size > kRingMax ? kRingMax : size;
    return 0;
}

// The clock is called with m_mu held, so it must not call back into this object.
void CUdpSafeSendHelper::SetClock(std::function<uint32_t()> clock) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_clock = std::move(clock);
}

// Call before the first InputData, with the number the receiver got in SetFirstSeq; otherwise the
// receiver takes the slices for old ones or for ones beyond its window.
void CUdpSafeSendHelper::SetStartSeq(uint32_t seq) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_sliceSeq = seq;
}

int CUdpSafeSendHelper::init() {
    if (m_buffer) {
        VOR_LOG_ERROR("@@@FILE -> %s, LINE -> %d", __FILE__, __LINE__);
        VOR_LOG_ERROR("%s:  Init Failed \n", kSender);
        return -1;
    }
    VOR_LOG_DEBUG("%s: CUdpSafeSendHelper::init m_bufSize=[%d],m_MTUSize=[%d]\n", kSender, m_bufSize, m_MTUSize);
    m_buffer.reset(new uint8_t[static_cast<size_t>(m_bufSize)]);
    vfs_ring_init(&m_ring, m_buffer.get(), static_cast<size_t>(m_bufSize), static_cast<size_t>(m_MTUSize));
    return 0;
}

// Only the front is released, as the ring frees in writing order. With 5, 6 and 7 listed and 6 and
// 7 acknowledged, nothing is freed until 5 is; then all three go together.
void CUdpSafeSendHelper::releaseAcked() {
    while (!m_slices.empty() && m_slices.front().ackflag) {
        vfs_ring_release(&m_ring, m_slices.front().slice + m_slices.front().length);
        m_slices.pop_front();
    }
}

int CUdpSafeSendHelper::InputData(const void* data, int len, int isFrameStart, int isFrameEnd) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (!m_inited) {
        if (init() != 0) {
            VOR_LOG_ERROR("@@@FILE -> %s, LINE -> %d", __FILE__, __LINE__);
            VOR_LOG_ERROR("%s: Init failed\n", kSender);
        } else {
            m_inited = 1;
        }
    }
    if (!data) return -1;
    if (len <= 0 || !m_inited) return 0;
    releaseAcked();
    // Slices are cut to what the ring was made for, whatever the MTU became since.
    const size_t maxSlice = static_cast<size_t>(m_MTUSize) < m_ring.largest ? static_cast<size_t>(m_MTUSize) : m_ring.largest;
    // With a slice size of 1280 the payload is 1268, so 3000 bytes become 1268, 1268 and 464. The
    // lowest MTU of 50 still leaves 38, so the loops below always advance.
    const size_t payload = maxSlice - kSliceHeader;
    const size_t total = static_cast<size_t>(len);
    // The whole message or nothing: try it on a copy of the ring first.
    {
        vfs_ring trial = m_ring;
        for (size_t at = 0; at < total; at += payload) {
            const size_t n = total - at < payload ? total - at : payload;
            // No sequence number is used yet, so the caller can offer the message again after more
            // acknowledgements. One too big for the empty ring gets -2 every time.
            if (!vfs_ring_fill_get_addr(&trial)) return -2;
            vfs_ring_fill_commit(&trial, n + kSliceHeader);
        }
    }
    const auto* src = static_cast<const uint8_t*>(data);
    size_t taken = 0;
    while (taken < total) {
        uint8_t* p = vfs_ring_fill_get_addr(&m_ring);
        if (!p) break;  // cannot happen after the trial
        const size_t n = total - taken < payload ? total - taken : payload;
        uint8_t flags = kSliceData;
        if (isFrameStart && taken == 0) flags |= kSliceStart;
        if (isFrameEnd && taken + n == total) flags |= kSliceEnd;
        const uint32_t seq = m_sliceSeq++;
        WriteSliceHeader(p, seq, flags);
        std::memcpy(p + kSliceHeader, src + taken, n);
        vfs_ring_fill_commit(&m_ring, n + kSliceHeader);
        m_slices.push_back({p, static_cast<uint16_t>(n + kSliceHeader), 0, 0, 0, seq});
        taken += n;
    }
    return static_cast<int>(taken);
}

// Walks from the oldest slice and returns the first that is unsent or overdue, so an overdue old
// slice goes before a new one. Being picked counts as being sent: a slice the caller then drops
// waits out its timeout. Needs m_mu held.
const CUdpSafeSendHelper::Node* CUdpSafeSendHelper::pick(uint32_t now) {
    uint32_t k = 0;
    for (Node& s : m_slices) {
        if (s.ackflag) continue;
        if (!s.waitflag) {
            s.timestamp = now;
            s.waitflag = 1;
            ++m_cntNew;
            VOR_LOG_DEBUG("___1___waitflag[%u][%u]\n", s.seq, s.length);
            return &s;
        }
        ++k;
        // k counts the sent, unacknowledged slices up to this one, so later ones get more time.
        // With both averages at their starting 100, the first waits 300 + 200 = 500 ms, the second
        // 700, and the sixth reaches the cap of 1500.
        uint32_t timeout = 3u * static_cast<uint32_t>(m_avgAckTime) + 2u * k * m_avgAckInterval;
        if (timeout > 1500) timeout = 1500;
        if (timeout < 200) timeout = 200;
        if (now - s.timestamp >= timeout) {
            // Restarting the time also makes OnRecvAck measure from the latest send, not the
            // first.
            s.timestamp = now;
            ++m_cntRetry;
            return &s;
        }
    }
    return nullptr;
}

const uint8_t* CUdpSafeSendHelper::GetSendSlice(int* len) {
    // Refused before pick, which would otherwise stamp a slice that nobody sends.
    if (!len) return nullptr;
    std::lock_guard<std::mutex> lk(m_mu);
    const Node* s = pick(m_clock());
    if (!s) {
        *len = 0;
        return nullptr;
    }
    VOR_LOG_DEBUG("%s: Send Slice Seq=%u", kSender, s->seq);
    *len = s->length;
    return s->slice;
}

int CUdpSafeSendHelper::CopySendSlice(uint8_t* out, int cap) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (!out || cap < static_cast<int>(kSliceHeader)) return 0;
    const Node* s = pick(m_clock());
    if (!s) return 0;
    // cap must cover the largest slice, at most kSliceMtuMax bytes, for the copy to be whole.
    const int n = s->length < cap ? s->length : cap;
    std::memcpy(out, s->slice, static_cast<size_t>(n));
    return n;
}

int CUdpSafeSendHelper::OnRecvAck(int seq, int seqLen) {
    std::lock_guard<std::mutex> lk(m_mu);
    VOR_LOG_DEBUG("%s: Recv Ack Seq=[%d] seqLen=[%d] \n", kSender, seq, seqLen);
    const uint32_t first = static_cast<uint32_t>(seq);
    // The run has seqLen slices, so with seqLen 1 first and last are equal. The sum wraps just as
    // the sequence numbers do.
    const uint32_t last = first + static_cast<uint32_t>(seqLen) - 1;
    const uint32_t now = m_clock();
    for (Node& s : m_slices) {
        // Slices marked earlier are passed over, so a repeated acknowledgement adds no second time
        // sample.
        if (s.ackflag || CompareSeq(s.seq, first) < 0 || CompareSeq(s.seq, last) > 0) continue;
        s.ackflag = 1;
        uint32_t sample = now - s.timestamp;
        if (sample < 100) sample = 100;
        if (sample > 1000) sample = 1000;
        m_ackTimes[static_cast<size_t>(m_timeIndex)] = sample;
        // The averages are renewed once per 128 samples, when the array is full; until then the
        // starting values stay in use.
        if (++m_timeIndex > 127) {
            m_timeIndex = 0;
            uint64_t sum = 0;
            for (uint32_t t : m_ackTimes) sum += t;
            int avg = static_cast<int>(sum / 128);
            m_avgAckTime = avg < 100 ? 100 : avg > 500 ? 500 : avg;
            const uint32_t interval = now - m_lastAvgTime;
            m_lastAvgTime = now;
            // Average time between acknowledgements: 128 of them in 640 ms give 5. A gap outside
            // 50 to 999999 ms keeps the previous value.
            if (interval >= 50 && interval <= 999999) m_avgAckInterval = interval / 128;
        }
    }
    return 0;
}

int CUdpSafeSendHelper::mtuSize() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_MTUSize;
}
int CUdpSafeSendHelper::bufSize() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_bufSize;
}
int CUdpSafeSendHelper::cntNew() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_cntNew;
}
int CUdpSafeSendHelper::cntRetry() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_cntRetry;
}
int CUdpSafeSendHelper::avgAckTime() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_avgAckTime;
}
uint32_t CUdpSafeSendHelper::avgAckInterval() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_avgAckInterval;
}
// Includes acknowledged slices that InputData has not released yet.
size_t CUdpSafeSendHelper::listed() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_slices.size();
}
size_t CUdpSafeSendHelper::unacknowledged() const {
    std::lock_guard<std::mutex> lk(m_mu);
    size_t n = 0;
    for (const Node& s : m_slices) n += s.ackflag ? 0 : 1;
    return n;
}

// ---- receiver ----

I_UdpSafeRecvHelper* CreateUdpSafeRecvHelper() { return new UdpSafeRecvHelper(); }

UdpSafeRecvHelper::UdpSafeRecvHelper()
    : m_slots(std::make_unique<std::array<std::array<uint8_t, kSlotSize>, kSlots>>()),
      m_frame(std::make_unique<std::array<uint8_t, kFrameMax>>()) {
    // Built once; GetAck later changes only the four sequence bytes.
    WriteSliceHeader(m_ackPacket, 0, kSliceAck);
}

// Meant for use before the first slice arrives, since slices already listed are neither dropped
// nor renumbered.
void UdpSafeRecvHelper::SetFirstSeq(uint32_t seq) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_firstSeq = seq;
    m_lastSeq = seq;
}

// Keeps m_list sorted by sequence number and m_frameCount equal to the end slices listed there;
// GetFrame depends on both.
int UdpSafeRecvHelper::InputData(const unsigned char* data, int len) {
    std::lock_guard<std::mutex> lk(m_mu);
    SliceHeader h;
    // A datagram shorter than the header holds no slice.
    if (!data || len < static_cast<int>(kSliceHeader) || len > kSlotSize ||
        !ReadSliceHeader(data, static_cast<size_t>(len), &h))
        return -1;
    if ((h.flags & kSliceAck) || !(h.flags & kSliceData)) return -1;
    // Must come before the window test, which would refuse old slices without an answer. The first
    // acknowledgement may have been lost, and the sender repeats the slice until one arrives.
    if (CompareSeq(h.seq, m_firstSeq) < 0) {
        m_ackList.push_back(h.seq);  // passed on already: acknowledge again
        return -1;
    }
    // Only the window the slots can hold, so a lost head slice cannot leave the
    // slots full of later slices (the sender sends the others again).
    if (h.seq - m_firstSeq >= static_cast<uint32_t>(kSlots)) return -1;
    int slot = -1;
    for (int i = 0; i < kSlots; ++i)
        if (!m_slotUsed[static_cast<size_t>(i)]) {
            slot = i;
            break;
        }
    if (slot < 0) return -1;
    const int n = len - static_cast<int>(kSliceHeader);
    std::memcpy((*m_slots)[static_cast<size_t>(slot)].data(), data + kSliceHeader, static_cast<size_t>(n));
    m_slotUsed[static_cast<size_t>(slot)] = 1;
    const SliceNode node{slot, n, h.seq, (h.flags & kSliceStart) != 0, (h.flags & kSliceEnd) != 0};
    if (m_list.empty() || CompareSeq(h.seq, m_lastSeq) > 0) {
        m_ackList.push_back(h.seq);
        m_list.push_back(node);
        m_lastSeq = h.seq;
        if (node.end) ++m_frameCount;
        return 1;
    }
    // A late slice goes before the first listed one with a higher number: 12 lands ahead of 13
    // when 10, 11 and 13 are listed. insert invalidates the iterator, so the loop has to end
    // there.
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        const int c = CompareSeq(it->seq, h.seq);
        if (c < 0) continue;
        m_ackList.push_back(h.seq);
        if (c == 0) {  // a duplicate
            // The slot was filled before the search, so it is given back here and the first copy
            // stays.
            m_slotUsed[static_cast<size_t>(slot)] = 0;
            return 1;
        }
        m_list.insert(it, node);
        if (node.end) ++m_frameCount;
        return 1;
    }
    // Beyond every listed slice: listed at the end, so no slot is kept unlisted.
    m_ackList.push_back(h.seq);
    m_list.push_back(node);
    m_lastSeq = h.seq;
    if (node.end) ++m_frameCount;
    return 1;
}

// Takes the slices from m_firstSeq to the first end slice off the list once none is absent. The
// result points into m_frame, which a later call overwrites, so use or copy it first.
const uint8_t* UdpSafeRecvHelper::GetFrame(int* len) {
    int dummy = 0;
    if (!len) len = &dummy;
    std::lock_guard<std::mutex> lk(m_mu);
    *len = 0;
    if (m_frameCount <= 0 || m_list.empty()) return nullptr;
    const SliceNode& head = m_list.front();
    // Delivery is strictly in order: a frame complete further back waits until the slice numbered
    // m_firstSeq is here.
    if (!head.start || head.seq != m_firstSeq) {
        VOR_LOG_DEBUG("链表中的第一片必须是开始片");
        return nullptr;
    }
    size_t endIndex = 0;
    if (!head.end) {
        uint32_t expect = head.seq;
        bool found = false;
        for (size_t i = 1; i < m_list.size(); ++i) {
            // With 10, 11 and 13 listed, expect is 12 when 13 is met, so the frame waits for 12.
            if (m_list[i].seq != ++expect) return nullptr;
            if (m_list[i].end) {
                endIndex = i;
                found = true;
                break;
            }
        }
        if (!found) return nullptr;
    }
    size_t total = 0;
    for (size_t i = 0; i <= endIndex; ++i) {
        const SliceNode& s = m_list[i];
        // 128 slots of at most 1388 payload bytes make 177664, which fits kFrameMax. Raising
        // kSlots or kSlotSize means raising kFrameMax as well.
        if (total + static_cast<size_t>(s.length) <= kFrameMax)
            std::memcpy(m_frame->data() + total, (*m_slots)[static_cast<size_t>(s.slot)].data(), static_cast<size_t>(s.length));
        total += static_cast<size_t>(s.length);
        m_slotUsed[static_cast<size_t>(s.slot)] = 0;
    }
    // Opens the window for later slices and makes InputData treat the delivered numbers as passed.
    m_firstSeq = m_list[endIndex].seq + 1;
    m_list.erase(m_list.begin(), m_list.begin() + static_cast<long>(endIndex) + 1);
    --m_frameCount;
    if (total > kFrameMax) {
        *len = -1;
        return nullptr;
    }
    *len = static_cast<int>(total);
    return m_frame->data();
}

// Hands out one queued number per call, so call it until it returns null. Each call reuses the
// same packet; send it before asking for the next.
const uint8_t* UdpSafeRecvHelper::GetAck(int* len) {
    int dummy = 0;
    if (!len) len = &dummy;
    std::lock_guard<std::mutex> lk(m_mu);
    if (m_ackList.empty()) {
        *len = 0;
        return nullptr;
    }
    const uint32_t seq = m_ackList.front();
    m_ackList.pop_front();
    for (int i = 0; i < 4; ++i) m_ackPacket[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
    *len = static_cast<int>(kSliceHeader);
    return m_ackPacket;
}

int UdpSafeRecvHelper::slotsUsed() const {
    std::lock_guard<std::mutex> lk(m_mu);
    int n = 0;
    for (uint8_t u : m_slotUsed) n += u;
    return n;
}

size_t UdpSafeRecvHelper::acksWaiting() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_ackList.size();
}

}  // namespace p2p
