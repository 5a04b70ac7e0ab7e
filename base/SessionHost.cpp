/*
 * Connects a session's sockets and remembers, by name, the address a lookup gave. An ordinary
 * connect tries the stored address, then a host that needs no lookup, then a lookup; a stop's
 * connect has only the first two ways and otherwise fails. The mutex is held for short reads and
 * writes, not across a lookup or a connect, so set() can run meanwhile.
 */
#include "base/SessionHost.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/HostLookup.h"
#include "base/Log.h"
#include "base/SysLayer.h"

namespace vor {

namespace {

// A host the system layer takes without a lookup: dotted, or no name at all
// (refused there as a failed connect).
bool isName(const std::string& host) { return SysIsNumericHost(host.c_str()) == 0; }

std::string dotted(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// As the system layer's failed connect.
int failed(int sock) {
    SysCloseSocket(sock);
    VOR_LOG_ERROR("Cannot Connect the server!n");
    return -1;
}

}  // namespace

void SessionHost::set(std::string host) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_host = std::move(host);
    m_found.clear();
    ++m_session;
}

std::string SessionHost::name() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_host;
}

SessionHost::Found SessionHost::found(const std::string& host) const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    const auto it = m_found.find(host);
    // Address and count are read under one lock, so the count belongs to the session whose map was
    // searched.
    return Found{it == m_found.end() ? std::nullopt : std::optional<in_addr>(it->second), m_session};
}

int SessionHost::connect(int sock, int port, const StopSignal& stop) { return connect(sock, name(), port, stop); }

int SessionHost::connect(int sock, int port, const StopWindow& w) { return connect(sock, name(), port, w); }

int SessionHost::connect(int sock, const std::string& host, int port, const StopSignal& stop) {
    if (sock < 0) return -1;
    const Found f = found(host);
    if (f.addr) return ConnectServer(sock, dotted(*f.addr).c_str(), port, stop);
    if (!isName(host)) return ConnectServer(sock, host.c_str(), port, stop);
    // The lookup counts against the connect limit, as in ConnectServer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Limits().connectMs.load());
    in_addr addr{};
    const LookupWait wait{.wakeFd = stop.wakeDescriptor(), .cancel = &stop.flag(), .until = deadline};
    if (LookupHost(host, {}, wait, &addr) != LookupResult::Found) return failed(sock);
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        // The lookup ran without the lock, so set() may have begun another session. With a count
        // of 3 then and 4 now the address is not stored, though this connect still uses it.
        if (m_session == f.session && (m_found.size() < kMaxNames || m_found.count(host))) m_found[host] = addr;
    }
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A lookup that ends late leaves a negative rest, which becomes 0. With a limit of 5000 ms and
    // 1200.4 ms spent, the 3799.6 left were rounded up to 3800.
    const int leftMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    return SysConnectServerWake(sock, dotted(addr).c_str(), port, &stop.flag(), stop.wakeDescriptor(), leftMs);
}

int SessionHost::connect(int sock, const std::string& host, int port, const StopWindow& w) {
    if (sock < 0) return -1;
    const Found f = found(host);
    if (f.addr) return ConnectServer(sock, dotted(*f.addr).c_str(), port, w);
    if (!isName(host)) return ConnectServer(sock, host.c_str(), port, w);
    return failed(sock);  // no address, and no time for a lookup
}

}  // namespace vor
