/*
 * Gives C callers one shared client per process, counted by users: the first wz_nat_init starts it
 * and the last wz_nat_uninit stops it. The calls that work on the client copy its shared pointer
 * under g_mutex and let the mutex go first, so a slow send does not hold up the others. With no
 * client running they return -1, -3 or 0, and wz_nat_close does nothing.
 * wz_nat_query_attach_param_ex stands apart, asking a server over a socket of its own.
 */
#include "wz_nat.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/Log.h"
#include "base/ProtocolSettings.h"

namespace {

// Guards the three variables below. g_client is set exactly while g_users is above zero, which is
// why wz_nat_uninit can call Stop without a null test.
std::mutex g_mutex;
int g_users = 0;
std::shared_ptr<p2p::NatClientState> g_client;
p2p::NatConfig g_config;

// The running client, kept alive for the length of one call.
std::shared_ptr<p2p::NatClientState> client() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_client;
}

}  // namespace

namespace p2p {

void ServerFromSettings(std::string* host, int* port) {
    *host = vor::ProtocolSetting(kP2pServerHost);
    *port = vor::ProtocolSettingInt(kP2pServerPort, kDefaultServerPort);
    // A port outside 1 to 65535, such as 70000, becomes the default instead of being cut to 16
    // bits later.
    if (*port <= 0 || *port > 65535) *port = kDefaultServerPort;
}

// wz_nat_init copies the config when it starts a client, so a later change counts for the next
// start.
void SetProcessNatConfig(const NatConfig& config) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_config = config;
}

NatConfig ProcessNatConfig() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_config;
}

int ProcessNatUsers() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_users;
}

// Blocks until an answer or the timeout. Returns the bytes copied to out, which may be 0; -1 when
// the server reports nothing found; -2 when the host cannot be resolved or no answer comes; -3 for
// bad arguments or no socket.
int QueryAttachParam(const std::string& host, int port, int timeoutMs, const char* id, uint8_t* out, int cap,
                     char* textOut, const vor::HostLookupFn& lookup) {
    if (!id || !out || cap <= 0) return -3;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        VOR_LOG_ERROR("socket\n");
        return -3;
    }
    using Clock = std::chrono::steady_clock;
    // One deadline covers both the name lookup and the wait, so a slow lookup leaves less time for
    // the answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    if (host.empty() || port <= 0 || port > 65535 ||
        vor::LookupHost(host, lookup, vor::LookupWait{.until = deadline}, &server.sin_addr) != vor::LookupResult::Found) {
        ::close(s);
        return -2;  // nothing can answer a query that was never sent
    }
    server.sin_port = htons(static_cast<uint16_t>(port));

    vor::ByteBuffer b(kRecvBufferSize);
    BuildQueryAttach(id, b);
    VOR_LOG_DEBUG("查询 附加参数，uuid:%s\n", id);
    ::sendto(s, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&server), sizeof server);

    int result = -2;
    // The query goes out once, so a lost datagram ends in -2. The time left is worked out anew
    // each round, so unrelated packets cannot stretch the wait.
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        b.clear();
        sockaddr_in from{};
        socklen_t len = sizeof from;
        std::span<uint8_t> w = b.writable();
        // poll can report a datagram that the kernel then drops, for instance for a bad checksum;
        // without MSG_DONTWAIT the read could block past the deadline.
        const ssize_t n = ::recvfrom(s, w.data(), w.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        b.commit(static_cast<size_t>(n));
        // Only the server's own answer counts.
        if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) continue;
        AttachReply r{};
        if (!ReadAttachReply(b.view(), &r)) continue;
        if (r.found == 0) {
            result = -1;
            break;
        }
        // textOut must have room for kAttachTextSize bytes, the final zero included.
        if (textOut) {
            std::memcpy(textOut, r.text, kAttachTextSize - 1);
            textOut[kAttachTextSize - 1] = 0;
        }
        // Longer data is cut to cap without notice, so a result equal to cap may be incomplete.
        const size_t k = r.data.size() < static_cast<size_t>(cap) ? r.data.size() : static_cast<size_t>(cap);
        if (k) std::memcpy(out, r.data.data(), k);
        result = static_cast<int>(k);
        break;
    }
    ::close(s);
    return result;
}

}  // namespace p2p

extern "C" {

// Returns 1 when the client was started or is already running, 0 on failure. Later callers join
// the first client, and their arguments are ignored. Each 1 needs its own wz_nat_uninit; a 0 needs
// none, as no user was counted.
int wz_nat_init(const char* server_host, int server_port, const char* own_id, int local_port,
                const NatClientCallbacks* callbacks) {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (g_users > 0) {  // a running client is shared, never started again
        ++g_users;
        return 1;
    }
    p2p::NatCallbacks cb;
    // The function pointers are copied, so the caller's struct may go away afterwards. A null
    // entry leaves the default in NatCallbacks.
    if (callbacks) {
        const NatClientCallbacks c = *callbacks;
        if (c.connected) cb.connected = c.connected;
        if (c.closed) cb.closed = c.closed;
        if (c.data) cb.data = c.data;
        if (c.typed_data) cb.typedData = c.typed_data;
        if (c.fragmented_data) cb.fragmentedData = c.fragmented_data;
        if (c.login_check) cb.loginCheck = c.login_check;
        if (c.login_result) cb.loginResult = c.login_result;
    }
    if (server_port < 0 || server_port > 65535 || local_port < 0 || local_port > 65535) return 0;
    p2p::NatConfig config = g_config;
    // The setting can only switch this on; any other value leaves what g_config says.
    if (vor::ProtocolSetting(p2p::kP2pAcceptIncoming) == "1") config.acceptIncoming = true;
    auto c = std::make_shared<p2p::NatClientState>();
    // g_mutex is held throughout Start, so a second init waits and then shares the result. A
    // callback that Start waits for must not call functions that take g_mutex.
    if (!c->Start(server_host, static_cast<uint16_t>(server_port), own_id, static_cast<uint16_t>(local_port),
                  std::move(cb), config))
        return 0;
    g_client = std::move(c);
    g_users = 1;
    return 1;
}

int wz_nat_uninit() {
    std::shared_ptr<p2p::NatClientState> stopping;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        // A surplus call changes nothing, so the count cannot fall below zero.
        if (g_users == 0) return 1;
        if (--g_users > 0) return 1;
        stopping = std::move(g_client);
    }
    // Stopped after the mutex is released, so a callback still running can enter other functions
    // here without a deadlock; it finds no client. Threads that copied the pointer earlier keep
    // the object in memory until they finish.
    stopping->Stop();
    return 1;
}

int wz_nat_get_status() {
    auto c = client();
    return c ? c->GetStatus() : -1;
}

int wz_nat_connect(const char* peer_id, int wait) {
    auto c = client();
    return c ? c->Connect(peer_id, wait) : -1;
}

void wz_nat_close(int conn_id) {
    if (auto c = client()) c->Close(conn_id);
}

int wz_nat_send(int conn_id, const void* data, int len) { return wz_nat_send_dtype(conn_id, 0, data, len); }

int wz_nat_send_typed(int conn_id, int dtype, const void* data, int len) {
    // Type 0 is what wz_nat_send uses for plain data, so it is refused here.
    if (dtype == 0) return -3;
    return wz_nat_send_dtype(conn_id, dtype, data, len);
}

int wz_nat_send_dtype(int conn_id, int dtype, const void* data, int len) {
    // Length and id are tested before the client is looked up, so -2 and -1 come back even when
    // none is running.
    if (len > static_cast<int>(p2p::kDataMax)) return -2;
    if (conn_id < 1 || conn_id > p2p::kMaxConnections) return -1;
    auto c = client();
    return c ? c->SendDtype(conn_id, dtype, static_cast<const uint8_t*>(data), len) : 0;
}

int wz_nat_send_fragments(int conn_id, int dtype, int ext, const void* data, int len, int wait) {
    if (len > static_cast<int>(p2p::kFragmentMax)) return -2;
    if (conn_id < 1 || conn_id > p2p::kMaxConnections) return -1;
    auto c = client();
    return c ? c->SendFragments(conn_id, dtype, ext, static_cast<const uint8_t*>(data), len, wait) : 0;
}

int wz_nat_send_large(int conn_id, const void* data, int len, int wait) {
    return wz_nat_send_fragments(conn_id, 0, 0, data, len, wait);
}

int wz_nat_login(int conn_id, const char* user, const char* password) {
    if (conn_id < 1 || conn_id > p2p::kMaxConnections) return -1;
    auto c = client();
    return c ? c->Login(conn_id, user, password) : 0;
}

int wz_nat_get_conn_count() {
    auto c = client();
    return c ? c->GetConnCount() : 0;
}

int wz_nat_set_attach_param(const void* data, int len) {
    auto c = client();
    return c ? c->SetAttachParam(static_cast<const uint8_t*>(data), len) : 0;
}

int wz_nat_query_attach_param(const char* id, void* out, int cap, char* text_out) {
    auto c = client();
    if (!c) return -3;  // no client, no socket
    return c->QueryAttachParam(id, static_cast<uint8_t*>(out), cap, text_out);
}

int wz_nat_query_attach_param_ex(const char* host, int port, int timeout_s, const char* id, void* out, int cap,
                                 char* text_out) {
    // The timeout is given in seconds and passed on in milliseconds. A null host turns into an
    // empty one, which gives -2.
    return p2p::QueryAttachParam(host ? host : "", port, timeout_s * 1000, id, static_cast<uint8_t*>(out), cap,
                                 text_out);
}

const char* wz_nat_get_local_ip() {
    // Each thread has its own buffer, so the text holds until the same thread calls again. 16
    // bytes fit the longest dotted IPv4 address, 15 characters and the final zero.
    thread_local char text[16];
    const std::string ip = p2p::LocalIp(p2p::ProcessNatConfig().localIpInterfaces);
    std::snprintf(text, sizeof text, "%s", ip.c_str());
    return text;
}

}  // extern "C"
