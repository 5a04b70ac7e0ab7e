#pragma once
// The hosts a session connects to, each looked up once for the session: its
// first connection to a name asks for the name's address (base/HostLookup.h),
// and the session's later connections to that name, the stop's sign-off among
// them, go to the address that lookup found. A name server that answers slowly
// then costs a session one wait a name, not one per connection, and a stop's
// courtesy connect never waits on it. A new session (set) looks every name up
// again, since the device may have moved since the last one. Any call from any
// thread.
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/SessionKit.h"

namespace vor {

class SessionHost {
public:
    // The device's name for a new session (Prepare): every address found for the
    // last session is forgotten, even for the same names.
    void set(std::string host);
    std::string name() const;

    // As ConnectServer(sock, host, port, stop) to the device (`name()`), or to
    // another host of the session by its name (a server it finds the device
    // through): 0 connected; -1 failed, the socket then closed. The name is
    // looked up (within the connect limit, given up on the stop) only while the
    // session has no address for it; the address found is kept for the session.
    // A dotted address is taken as it is.
    int connect(int sock, int port, const StopSignal& stop);
    int connect(int sock, const std::string& host, int port, const StopSignal& stop);
    // A stop's courtesy connect (ConnectServer(sock, host, port, w)) to the
    // session's address for the name. A name the session never had answered
    // gives up at once, as a cut connect does, and starts no lookup.
    int connect(int sock, int port, const StopWindow& w);
    int connect(int sock, const std::string& host, int port, const StopWindow& w);

    // The names one session keeps addresses for; past it a name is looked up at
    // each connection (a session uses a few).
    static constexpr size_t kMaxNames = 16;

private:
    struct Found {
        std::optional<in_addr> addr;
        uint64_t session = 0;
    };
    Found found(const std::string& host) const;

    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();  // on the heap, as the kit's
    std::string m_host;
    std::map<std::string, in_addr> m_found;  // what the session's lookups found, by name
    uint64_t m_session = 0;                   // counts set(): a lookup of an earlier session keeps nothing
};

}  // namespace vor
