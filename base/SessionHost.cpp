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
    m_addr.reset();
    ++m_session;
}

std::string SessionHost::name() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_host;
}

SessionHost::Target SessionHost::target() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return Target{m_host, m_addr, m_session};
}

int SessionHost::connect(int sock, int port, const StopSignal& stop) {
    if (sock < 0) return -1;
    const Target t = target();
    if (t.addr) return ConnectServer(sock, dotted(*t.addr).c_str(), port, stop);
    if (!isName(t.host)) return ConnectServer(sock, t.host.c_str(), port, stop);
    // The lookup counts against the connect limit, as in ConnectServer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Limits().connectMs.load());
    in_addr found{};
    const LookupWait wait{.wakeFd = stop.wakeDescriptor(), .cancel = &stop.flag(), .until = deadline};
    if (LookupHost(t.host, {}, wait, &found) != LookupResult::Found) return failed(sock);
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        if (m_session == t.session) m_addr = found;
    }
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int leftMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    return SysConnectServerWake(sock, dotted(found).c_str(), port, &stop.flag(), stop.wakeDescriptor(), leftMs);
}

int SessionHost::connect(int sock, int port, const StopWindow& w) {
    if (sock < 0) return -1;
    const Target t = target();
    if (t.addr) return ConnectServer(sock, dotted(*t.addr).c_str(), port, w);
    if (!isName(t.host)) return ConnectServer(sock, t.host.c_str(), port, w);
    return failed(sock);  // no address, and no time for a lookup
}

}  // namespace vor
