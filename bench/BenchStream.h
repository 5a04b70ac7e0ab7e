#pragma once
// The benchmark stream: a fixture cut into DVRIP media units and messages with the
// fake device's own builders.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/DvripWire.h"
#include "tests/kit/Bytes.h"

namespace bench {

inline std::string benchFixture() {
    const std::string path = std::string(VOR_FIXTURE_DIR) + "/generated/h264-720p25.h264";
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return path;
    }
    std::fprintf(stderr, "missing %s: run tests/fixtures/make-fixtures.sh --bench\n", path.c_str());
    std::exit(2);
}

inline kit::Bytes readFile(const std::string& path) {
    kit::Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
    }
    return b;
}

// Claim answer, then every access unit as an I/P unit with an audio unit after it,
// in media messages of 8 KiB.
inline kit::Bytes mediaStream(const kit::Bytes& annexB, size_t* videoUnits) {
    namespace wire = fakes::dvrip;
    kit::Bytes units;
    wire::PackedClock clock(2013, 5, 1, 10, 0, 0);
    const uint8_t alaw[320] = {0xd5};
    *videoUnits = 0;
    for (const wire::AccessUnit& au : wire::CutAccessUnits(annexB)) {
        const uint8_t* p = annexB.data() + au.offset;
        const kit::Bytes u = au.idr ? wire::IFrameUnit(clock.packed(), p, au.length) : wire::PFrameUnit(p, au.length);
        units.insert(units.end(), u.begin(), u.end());
        const kit::Bytes a = wire::AudioUnit(alaw, sizeof alaw);
        units.insert(units.end(), a.begin(), a.end());
        ++*videoUnits;
    }
    kit::Bytes out = wire::TextMessage(1414, 3, "{ \"Name\" : \"\", \"Ret\" : 100 }\n");
    for (size_t at = 0; at < units.size(); at += 8192) {
        const kit::Bytes m = wire::Message(1412, 3, units.data() + at, std::min<size_t>(8192, units.size() - at));
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

}  // namespace bench
