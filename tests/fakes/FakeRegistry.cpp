#include "DvripFake.h"
#include "FakeDevice.h"

namespace fakes {

const std::vector<FakeEntry>& Fakes() {
    // One entry per protocol fake.
    static const std::vector<FakeEntry> entries = {
        {"dvrip", "DVRIP device (player type 4)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             DvripFakeConfig c;
             c.streamPath = o.streamPath;
             c.channels = o.channels;
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<DvripFake>(o, c);
         }},
    };
    return entries;
}

std::unique_ptr<FakeDevice> MakeFake(const std::string& name, const FakeOptions& options) {
    for (const FakeEntry& e : Fakes())
        if (e.name == name) return e.make(options);
    return nullptr;
}

}  // namespace fakes
