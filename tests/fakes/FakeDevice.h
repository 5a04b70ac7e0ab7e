#pragma once
// A fake device serves one protocol on loopback, for tests, benchmarks and for
// trying the program without hardware.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// What one playback start a device took names of the record to play, as the
// fake read it from the request. What the protocol's start does not carry
// stays unset (no name, numbers kUnset).
struct PlaybackStart {
    static constexpr int kUnset = -1;
    using Moment = std::array<int, 6>;  // year, month, day, hour, minute, second
    std::optional<std::string> name;
    int channel = kUnset;  // the record's channel, from 0
    Moment begin{kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
    Moment end{kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
};
// The start as a line of text, for messages.
std::string Describe(const PlaybackStart& start);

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

    // Messages the fake took that its protocol does not allow where they came
    // (a media request before the login, a command after the logout, a session
    // id no login gave, a header length the table does not have), one line each.
    // A class must send none of them, however quickly it is started and stopped.
    // A judgment that waits for bytes still on their way on another connection
    // is made first (settleOrder).
    std::vector<std::string> misordered() const {
        settleOrder();
        std::lock_guard<std::mutex> lock(m_orderMutex);
        return m_misordered;
    }

protected:
    // Makes every judgment still open: a request whose order depends on what
    // another connection delivers within the fake's window is flagged or cleared
    // by the time this returns.
    virtual void settleOrder() const {}
    // Called from any of the fake's threads.
    void flagMisordered(std::string what) {
        std::lock_guard<std::mutex> lock(m_orderMutex);
        if (m_misordered.size() < kMaxMisordered) m_misordered.push_back(std::move(what));
    }

private:
    static constexpr size_t kMaxMisordered = 100;
    mutable std::mutex m_orderMutex;
    std::vector<std::string> m_misordered;
};

// Joins the threads a fake started and empties their list: they are taken out
// under the fake's lock and joined outside it, where a thread may still need it.
inline void JoinTaken(std::mutex& mu, std::vector<std::thread>& threads) {
    std::vector<std::thread> taken;
    {
        std::lock_guard<std::mutex> lock(mu);
        taken.swap(threads);
    }
    for (auto& t : taken) t.join();
}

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
