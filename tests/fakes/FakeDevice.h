#pragma once
// A fake device serves one protocol on loopback, for tests, benchmarks and for
// trying the program without hardware.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

struct FakeOptions {
    uint16_t port = 0;         // 0: any free port
    std::string streamPath;    // an H.264 Annex B file to stream, when the protocol streams
    std::string user = "admin";
    std::string password;
    int channels = 4;
};

class FakeDevice {
public:
    virtual ~FakeDevice() = default;
    virtual uint16_t port() const = 0;
    // The loopback address it serves on.
    virtual std::string host() const { return "127.0.0.1"; }
};

struct FakeEntry {
    std::string name;
    std::string description;
    std::function<std::unique_ptr<FakeDevice>(const FakeOptions&)> make;
};

// Every fake this build knows.
const std::vector<FakeEntry>& Fakes();
// A new fake of that protocol name, or null for an unknown name.
std::unique_ptr<FakeDevice> MakeFake(const std::string& name, const FakeOptions& options);

}  // namespace fakes
