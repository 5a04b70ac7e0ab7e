#pragma once
// The reference the picture path is compared with: records of the packets of a
// frame as the packet walker cuts them. Pack headers, system headers, maps and PES
// packets are collected in a bounded assembly buffer until a frame's last packet is
// complete (a packet with PES_packet_length above 65499 goes on in the next, and
// packets of other streams between are passed over); the headers are then
// stripped, audio is dropped and the video goes into the list. Such a record
// waits for no next picture, but holds whatever pictures the muxer put in its
// packets. Joined, the records are the elementary stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"

namespace kit {

struct PsRange {
    size_t offset = 0;
    size_t length = 0;
};
struct PsStripped {
    bool pes = false;  // a PES packet follows the system headers
    uint8_t streamId = 0;
    bool hasPts = false;
    uint64_t pts = 0;             // 90 kHz, 33 bits
    std::vector<PsRange> ranges;  // the elementary-stream bytes, in order
    size_t total() const;
};
// Elementary-stream bytes of one collected frame: system packets are passed
// over wherever they stand, the first PES packet gives stream and time, and
// every following PES packet of the same stream adds its payload.
void StripPesHeader(std::span<const uint8_t> collected, PsStripped* out);

class PsPacketsReference {
public:
    static constexpr size_t kInitialAssembly = 49152;
    static constexpr size_t kGrowStep = 65536;
    // A run of continued packets stops growing the buffer here; the frame is dropped.
    static constexpr size_t kMaxAssembly = kInitialAssembly + 63 * kGrowStep;
    static constexpr int kContinuedLength = 65499;  // PES_packet_length above this: the frame goes on

    explicit PsPacketsReference(CFrameList* list, size_t maxAssembly = kMaxAssembly);

    // Feeds one chunk (any size): 0, or -1 when a frame outgrew the assembly
    // buffer and was dropped.
    int Input(const uint8_t* bytes, size_t count);
    // Back to the initial state (a new session); the grown buffer stays.
    void Reset();
    size_t AssemblyCapacity() const { return m_capacity; }
    size_t Carried() const { return m_walker.Carried(); }

private:
    // What the walker reads into.
    struct Reader {
        PsPacketsReference* self;
        bool Packet(const uint8_t* head, const ps::PsStart& s) { return self->packet(head, s); }
        void Bytes(const uint8_t* p, size_t n, bool ended) { self->bytes(p, n, ended); }
    };
    bool packet(const uint8_t* head, const ps::PsStart& s);
    void bytes(const uint8_t* p, size_t n, bool ended);
    bool append(const uint8_t* p, size_t n);
    void emit();

    ps::PsPacketWalker m_walker;
    bool m_complete = false;  // the packet being collected is complete
    bool m_payload = false;   // and has a payload
    bool m_continued = false;
    uint8_t m_continuedId = 0;  // stream of the continued frame
    bool m_dropping = false;    // the frame being collected outgrew the buffer: discarded at its end
    bool m_failed = false;      // of the chunk being fed
    uint64_t m_timeStampUs = 0;  // of the last emitted frame
    std::vector<uint8_t> m_assembly;
    size_t m_capacity;
    size_t m_maxAssembly;
    PsStripped m_strip;  // reused at every frame
    CFrameList* m_list;
};

}  // namespace kit
