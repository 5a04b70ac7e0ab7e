#pragma once
// Which session a caller's command (a camera move, a playback control) may go
// out in, and the stop form a moved camera still waits for. A command notes the
// session open when it is given and goes out only while that very session is
// open: never before the session's login, never in a later session. A stop
// closes the gate and sends what it owed within its own deadline. The class
// keeps the gate under the lock its sends take; which session is open may be
// read without it (session()), as a caller giving a command does.
#include <atomic>
#include <optional>
#include <utility>

#include "base/SessionKit.h"

namespace vor {

template <class Packet>
class CommandGate {
public:
    // A new session takes commands from now on.
    void open() {
        if (++m_opened == 0) ++m_opened;  // 0 means none
        m_open = m_opened;
    }
    // The session open now, 0 while none is: the one a command given now belongs to.
    unsigned session() const { return m_open.load(); }
    bool admits(unsigned session) const { return session != 0 && session == m_open; }
    // A command went out: the stop form it leaves owed, or none.
    void sent(std::optional<Packet> owes) { m_owed = std::move(owes); }
    // No command goes out from here on; the stop form a moved camera waits for.
    std::optional<Packet> close() {
        m_open = 0;
        return std::exchange(m_owed, std::nullopt);
    }
    // A stop: close(), and a camera that a cut command left moving is stopped on
    // fd before the connection closes, within the stop's window.
    void closeAndSendOwed(int fd, const StopWindow& w) {
        if (const auto owed = close(); owed && fd >= 0) SendAll(fd, owed->data(), owed->size(), w);
    }

private:
    std::atomic<unsigned> m_open{0};
    unsigned m_opened = 0;
    std::optional<Packet> m_owed;
};

}  // namespace vor
