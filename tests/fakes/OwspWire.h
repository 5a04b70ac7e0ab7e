#pragma once
// The fake OWSP device's own wire pieces: packets of TLV items as a device sends
// them, and cutting the client's packets apart. Built from the wire tables with
// the kit's builders, never with the production codec.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/Bytes.h"

namespace fakes::owsp {

struct WireItem {
    uint16_t type = 0;
    kit::Bytes value;
};

// TLV item: u16 type, u16 length (little-endian), value.
kit::Bytes Item(uint16_t type, const kit::Bytes& value);
// Big-endian length of what follows, little-endian packet word, the items.
kit::Bytes Packet(const std::vector<kit::Bytes>& items, uint32_t word = 0);

// Items a device sends.
kit::Bytes LoginResultItem(uint16_t code);                       // 42, 4 bytes
kit::Bytes DeviceInfoItem(uint8_t channels);                     // 70, 72 bytes
struct AlarmFields {
    uint8_t channel = 0, code = 0, state = 1;
    uint16_t year = 2013, month = 5;
    uint8_t day = 1, hour = 10, minute = 20, second = 30;
};
kit::Bytes AlarmItem(const AlarmFields& a);                      // 60, 24 bytes
kit::Bytes FrameInfoItem(uint32_t stamp, uint16_t type = 99);   // 99 or 115, 16 bytes
kit::Bytes FrameItem(uint16_t type, const uint8_t* p, size_t n); // 100/102/116/118

// A packet the client sent.
struct WirePacket {
    uint32_t length = 0;
    uint32_t word = 0;
    std::vector<WireItem> items;
};
// Cuts whole packets from the front of buf (removing them); false when the
// stream is broken (a length below 4 or an item running past its packet).
bool CutPackets(kit::Bytes& buf, std::vector<WirePacket>* out);

}  // namespace fakes::owsp
