#pragma once
// Reliable UDP over the P2P links: "XMIP" slices with a sequence number, a
// sender that keeps slices in a byte ring until acknowledged and sends overdue
// ones again, and a receiver that orders slices, acknowledges each data slice
// and joins frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace p2p {

constexpr size_t kSliceHeader = 12;
constexpr int kSliceMtuDefault = 1280;
constexpr int kSliceMtuMin = 50;
constexpr int kSliceMtuMax = 1280;
constexpr int kRingDefault = 81920;
constexpr int kRingMin = 10240;
constexpr int kRingMax = 163840;
enum SliceFlags : uint8_t { kSliceAck = 0x01, kSliceData = 0x02, kSliceStart = 0x04, kSliceEnd = 0x08 };

struct SliceHeader {
    uint32_t seq = 0;
    uint8_t flags = 0;
};
// Writes the 12-byte header ("XMIP", seq, 1, flags, two zero bytes); out holds 12 bytes.
void WriteSliceHeader(uint8_t* out, uint32_t seq, uint8_t flags);
// Reads a slice header: false when fewer than 12 bytes or no "XMIP".
bool ReadSliceHeader(const uint8_t* p, size_t n, SliceHeader* out);
// An acknowledgement: "XMIP", the ack bit set and the data bit clear.
bool IsSliceAck(const uint8_t* p, size_t n, uint32_t* seq);

// Wrap-aware order of sequence numbers within a window of 100000: -1, 0 or 1.
int CompareSeq(uint32_t a, uint32_t b);

// A byte ring over a caller's buffer: variable-size records written at 32-byte
// steps and released in order. Offsets from the base.
struct vfs_ring {
    uint8_t* base = nullptr;
    size_t write = 0;
    size_t snapshot = 0;
    size_t end = 0;
    size_t release = 0;
    size_t size = 0;
    int wrap = 0;
    size_t largest = 0;
};
vfs_ring* vfs_ring_init(vfs_ring* r, uint8_t* buffer, size_t size, size_t largest);
// Where a record of up to `largest` bytes may be written, or null. A record is
// admitted only when the whole step it will take fits before unreleased bytes.
uint8_t* vfs_ring_fill_get_addr(vfs_ring* r);
int vfs_ring_fill_commit(vfs_ring* r, size_t len);
int vfs_ring_release(vfs_ring* r, const uint8_t* address);
int vfs_ring_can_fill(const vfs_ring* r);
// Ring bytes a record of len bytes takes.
constexpr size_t RingStep(size_t len) { return len / 32 * 32 + 32; }

class I_UdpSafeSendHelper {
public:
    virtual ~I_UdpSafeSendHelper() = default;
    virtual int SetMTUSize(int mtu) = 0;
    virtual int SetBufSize(int size) = 0;
    // The bytes taken (all of them); -1 for null data; -2 when the message does
    // not fit the ring whole (nothing queued).
    virtual int InputData(const void* data, int len, int isFrameStart, int isFrameEnd) = 0;
    virtual const uint8_t* GetSendSlice(int* len) = 0;
    virtual int OnRecvAck(int seq, int seqLen) = 0;
};
I_UdpSafeSendHelper* CreateUdpSafeSendHelper();

class CUdpSafeSendHelper : public I_UdpSafeSendHelper {
public:
    CUdpSafeSendHelper();
    ~CUdpSafeSendHelper() override;
    int SetMTUSize(int mtu) override;
    int SetBufSize(int size) override;
    int InputData(const void* data, int len, int isFrameStart, int isFrameEnd) override;
    // Points into the ring: valid until the slice is released by a later InputData
    // after its acknowledgement. CopySendSlice takes the bytes under the lock.
    const uint8_t* GetSendSlice(int* len) override;
    int CopySendSlice(uint8_t* out, int cap);
    int OnRecvAck(int seq, int seqLen) override;

    // Millisecond clock (32-bit, wrapping); steady time by default.
    void SetClock(std::function<uint32_t()> clock);
    // First sequence number (tests start near the wrap).
    void SetStartSeq(uint32_t seq);
    int mtuSize() const;
    int bufSize() const;
    int cntNew() const;
    int cntRetry() const;
    int avgAckTime() const;
    uint32_t avgAckInterval() const;
    size_t listed() const;
    // Slices queued and not acknowledged yet (sent or not).
    size_t unacknowledged() const;

private:
    struct Node {
        uint8_t* slice;
        uint16_t length;
        uint8_t ackflag;
        uint8_t waitflag;
        uint32_t timestamp;
        uint32_t seq;
    };
    int init();
    void releaseAcked();
    const Node* pick(uint32_t now);

    mutable std::mutex m_mu;
    int m_inited = 0;
    int m_MTUSize = kSliceMtuDefault;
    int m_bufSize = kRingDefault;
    std::unique_ptr<uint8_t[]> m_buffer;
    vfs_ring m_ring;
    std::deque<Node> m_slices;
    uint32_t m_sliceSeq = 0;
    int m_avgAckTime = 100;
    std::array<uint32_t, 128> m_ackTimes{};
    int m_timeIndex = 0;
    uint32_t m_avgAckInterval = 100;
    uint32_t m_lastAvgTime = 0;
    int m_cntRetry = 0;
    int m_cntNew = 0;
    std::function<uint32_t()> m_clock;
};

class I_UdpSafeRecvHelper {
public:
    virtual ~I_UdpSafeRecvHelper() = default;
    virtual int Reserved(int) = 0;
    virtual int InputData(const unsigned char* data, int len) = 0;
    virtual const uint8_t* GetFrame(int* len) = 0;
    virtual const uint8_t* GetAck(int* len) = 0;
};
I_UdpSafeRecvHelper* CreateUdpSafeRecvHelper();

class UdpSafeRecvHelper : public I_UdpSafeRecvHelper {
public:
    static constexpr int kSlots = 128;
    static constexpr int kSlotSize = 1400;
    static constexpr int kFrameMax = 179200;

    UdpSafeRecvHelper();
    int Reserved(int) override { return -1; }
    // 1 stored or a duplicate; -1 otherwise (short, long, no magic, an
    // acknowledgement, a slice already passed or beyond the window, no slot).
    int InputData(const unsigned char* data, int len) override;
    const uint8_t* GetFrame(int* len) override;
    const uint8_t* GetAck(int* len) override;
    // First sequence number expected (tests start near the wrap).
    void SetFirstSeq(uint32_t seq);
    int slotsUsed() const;
    size_t acksWaiting() const;

private:
    struct SliceNode {
        int slot;
        int length;
        uint32_t seq;
        bool start;
        bool end;
    };
    mutable std::mutex m_mu;
    std::unique_ptr<std::array<std::array<uint8_t, kSlotSize>, kSlots>> m_slots;
    std::array<uint8_t, kSlots> m_slotUsed{};
    std::deque<SliceNode> m_list;
    std::deque<uint32_t> m_ackList;
    uint32_t m_lastSeq = 0;
    uint32_t m_firstSeq = 0;
    int m_frameCount = 0;
    std::unique_ptr<std::array<uint8_t, kFrameMax>> m_frame;
    uint8_t m_ackPacket[kSliceHeader];
};

}  // namespace p2p
