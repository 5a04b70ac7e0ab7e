#include "FakeDevice.h"

namespace fakes {

const std::vector<FakeEntry>& Fakes() {
    // One entry per protocol fake.
    static const std::vector<FakeEntry> entries = {};
    return entries;
}

std::unique_ptr<FakeDevice> MakeFake(const std::string& name, const FakeOptions& options) {
    for (const FakeEntry& e : Fakes())
        if (e.name == name) return e.make(options);
    return nullptr;
}

}  // namespace fakes
