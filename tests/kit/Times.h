#pragma once
// A record time from its fields as the tests write them (no milliseconds).
#include <cstdint>

#include "VORudero/AllStreamParser/StreamRecords.h"

namespace kit {

inline TimeInfo Time(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    TimeInfo t{};
    t.year = static_cast<int16_t>(y);
    t.month = static_cast<int16_t>(mo);
    t.day = static_cast<uint8_t>(d);
    t.hour = static_cast<uint8_t>(h);
    t.minute = static_cast<uint8_t>(mi);
    t.second = static_cast<uint8_t>(s);
    return t;
}

}  // namespace kit
