#pragma once
// The host a session connects to, looked up once for the session: its first
// connection that needs the name's address asks for it (base/HostLookup.h),
// and the session's later connections, the stop's sign-off among them, go to
// the address that lookup found. A name server that answers slowly then costs
// a session one wait, not one per connection, and a stop's courtesy connect
// never waits on it. A new session (set) looks the name up again, since the
// device may have moved since the last one. Any call from any thread.
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/SessionKit.h"

namespace vor {

class SessionHost {
public:
    // The host of a new session (Prepare): the address found for the last
    // session is forgotten, even when the name is the same.
    void set(std::string host);
    std::string name() const;

    // As ConnectServer(sock, host, port, stop): 0 connected; -1 failed, the
    // socket then closed. The name is looked up (within the connect limit,
    // given up on the stop) only while the session has no address for it; the
    // address found is kept for the session. A dotted address is taken as it is.
    int connect(int sock, int port, const StopSignal& stop);
    // A stop's courtesy connect (ConnectServer(sock, host, port, w)) to the
    // session's address. A session whose name never answered gives up at once,
    // as a cut connect does, and starts no lookup.
    int connect(int sock, int port, const StopWindow& w);

private:
    struct Target {
        std::string host;
        std::optional<in_addr> addr;
        uint64_t session = 0;
    };
    Target target() const;

    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();  // on the heap, as the kit's
    std::string m_host;
    std::optional<in_addr> m_addr;  // what the session's lookup found
    uint64_t m_session = 0;         // counts set(): a lookup of an earlier session keeps nothing
};

}  // namespace vor
