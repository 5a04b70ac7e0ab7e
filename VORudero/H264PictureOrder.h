#pragma once
// In which order H.264 pictures are shown, and which two fields make one frame:
// the picture order count of every picture, worked out from its slice header and
// the pictures before it in decoding order (all three count types, wrap-around and
// the restart by memory management operation 5), and the pairing of a first
// field with the second field that follows it.
//
// Threading: one object belongs to one stream and one thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VORudero/H264Headers.h"

namespace h264 {

// A coded picture (a frame or one field), as its first slice describes it.
struct Picture {
    bool known = false;  // its header and the parameter sets it names were read
    bool idr = false;
    bool reference = false;
    bool field = false;
    bool bottom = false;
    bool mmco5 = false;
    uint32_t frameNum = 0;
    uint8_t ppsId = 0;
    uint8_t spsId = 0;
    // Order count of the frame (the smaller of its fields') or of the field; after
    // operation 5 counted from the restart, so the picture itself is at 0.
    int64_t order = 0;
    // What the next pictures count from.
    int64_t pocMsb = 0;
    uint32_t pocLsb = 0;
    int64_t topAfterRestart = 0;
    int64_t frameNumOffset = 0;
};

// The pictures decoded so far, as far as the next one's count depends on them.
struct OrderState {
    bool any = false;          // a picture has been decoded
    int64_t prevRefMsb = 0;    // count type 0: of the last reference picture
    int64_t prevRefLsb = 0;
    int64_t prevFrameNumOffset = 0;  // types 1 and 2: of the last picture
    uint32_t prevFrameNum = 0;
    bool prevMmco5 = false;
    Picture last;
    bool lastIsFirstField = false;  // the last picture is a field still waiting for its pair
};

class PictureOrder {
public:
    PictureOrder();

    // A SPS or PPS unit (header byte first): kept by its id. A unit that does not
    // read leaves the one kept before.
    void parameterSet(const uint8_t* nal, std::size_t size);
    // The picture whose slice this is, counted on from state (not changed).
    Picture analyse(const uint8_t* nal, std::size_t size, const OrderState& state) const;
    // The picture has been decoded: state counts on from it.
    static void advance(OrderState& state, const Picture& p);
    // p is the second field of the frame whose first field is state's last picture.
    static bool completesField(const OrderState& state, const Picture& p);

    const OrderState& state() const { return m_state; }
    void setState(const OrderState& state) { m_state = state; }
    const ParameterSetTable& sets() const { return *m_sets; }
    // A parameter set's bytes as last sent (header byte first), or null.
    const std::vector<uint8_t>* spsBytes(uint8_t id) const;
    const std::vector<uint8_t>* ppsBytes(uint8_t id) const;

private:
    std::unique_ptr<ParameterSetTable> m_sets;
    std::array<std::vector<uint8_t>, kMaxSpsId + 1> m_spsBytes;
    std::array<std::vector<uint8_t>, kMaxPpsId + 1> m_ppsBytes;
    OrderState m_state;
};

}  // namespace h264
