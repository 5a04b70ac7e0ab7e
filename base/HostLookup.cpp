#include "base/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Log.h"

namespace vor {
namespace {

using Clock = std::chrono::steady_clock;

// A caller without a wake descriptor looks at its cancel flag this often.
constexpr int kCancelSliceMs = 5;

// One lookup, shared by its callers while one of them waits on it.
struct Pending {
    std::string host;
    HostLookupFn lookup;
    int doneFd = -1;  // readable once the answer is in (never read: every waiter sees it)
    int waiters = 0;  // under the service's lock: callers waiting on it now
    bool done = false;  // under the service's lock, with the answer
    bool found = false;
    in_addr addr{};
    ~Pending() {
        if (doneFd >= 0) ::close(doneFd);
    }
};

class LookupService {
public:
    // Made once and never destroyed: a lookup may still run at exit.
    static LookupService& Instance() {
        static LookupService* service = new LookupService;
        return *service;
    }

    // The lookup of host that a caller waits on, else a new one on a thread of
    // its own, else (kMaxLookupsPerHost running, all left) the newest; counted
    // as waited on until leave(). Null when no descriptor or thread could be made.
    std::shared_ptr<Pending> ask(const std::string& host, const HostLookupFn& lookup) {
        std::lock_guard<std::mutex> lk(m_mu);
        auto& running = m_running[host];
        const auto waited = std::find_if(running.begin(), running.end(), [](const auto& p) { return p->waiters > 0; });
        if (waited != running.end() || running.size() >= static_cast<size_t>(kMaxLookupsPerHost)) {
            const std::shared_ptr<Pending>& p = waited != running.end() ? *waited : running.back();
            ++p->waiters;
            return p;
        }
        auto p = start(host, lookup);
        if (!p) {
            if (running.empty()) m_running.erase(host);
            return nullptr;
        }
        p->waiters = 1;
        running.push_back(p);
        return p;
    }

    // A caller of p no longer waits on it.
    void leave(Pending& p) {
        std::lock_guard<std::mutex> lk(m_mu);
        --p.waiters;
    }

    // Whether the lookup has ended, and its answer.
    bool answer(const Pending& p, bool* found, in_addr* addr) {
        std::lock_guard<std::mutex> lk(m_mu);
        if (!p.done) return false;
        *found = p.found;
        *addr = p.addr;
        return true;
    }

    void setProcessLookup(HostLookupFn lookup) {
        std::lock_guard<std::mutex> lk(m_mu);
        m_processLookup = std::move(lookup);
    }

private:
    LookupService() = default;

    // Under m_mu: a new lookup of host on a thread of its own.
    std::shared_ptr<Pending> start(const std::string& host, const HostLookupFn& lookup) {
        auto p = std::make_shared<Pending>();
        p->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (p->doneFd < 0) return nullptr;
        p->host = host;
        p->lookup = lookup ? lookup : m_processLookup ? m_processLookup : HostLookupFn(SystemLookup);
        try {
            std::thread([this, p] { run(p); }).detach();
        } catch (const std::system_error&) {
            return nullptr;
        }
        return p;
    }

    void run(const std::shared_ptr<Pending>& p) {
        pthread_setname_np(pthread_self(), "host-lookup");
        in_addr a{};
        const bool found = p->lookup(p->host, &a);
        std::lock_guard<std::mutex> lk(m_mu);
        p->found = found;
        p->addr = a;
        p->done = true;
        const auto it = m_running.find(p->host);
        std::erase(it->second, p);
        if (it->second.empty()) m_running.erase(it);
        const uint64_t one = 1;
        (void)!::write(p->doneFd, &one, sizeof one);
    }

    std::mutex m_mu;
    std::map<std::string, std::vector<std::shared_ptr<Pending>>> m_running;  // by host, oldest first
    HostLookupFn m_processLookup;
};

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Milliseconds until `until`, rounded up; -1 for no limit.
int msLeft(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

bool SystemLookup(const std::string& host, in_addr* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    sockaddr_in a{};
    std::memcpy(&a, res->ai_addr, sizeof a);
    ::freeaddrinfo(res);
    *out = a.sin_addr;
    return true;
}

void SetHostLookup(HostLookupFn lookup) { LookupService::Instance().setProcessLookup(std::move(lookup)); }

LookupResult LookupHost(const std::string& host, const HostLookupFn& lookup, const LookupWait& wait, in_addr* out) {
    if (host.empty()) return LookupResult::NotFound;
    if (::inet_pton(AF_INET, host.c_str(), out) == 1) return LookupResult::Found;
    LookupService& service = LookupService::Instance();
    // The flag only without a descriptor: a caller with one is woken by it, and
    // looking at the flag would wake it every few milliseconds for nothing.
    const std::atomic<bool>* const cancel = wait.wakeFd < 0 ? wait.cancel : nullptr;
    const auto cancelled = [&] { return cancel && cancel->load(); };
    if (cancelled() || readable(wait.wakeFd) || msLeft(wait.until) == 0) return LookupResult::GivenUp;
    const std::shared_ptr<Pending> p = service.ask(host, lookup);
    if (!p) {
        VOR_LOG_ERROR("cannot look up %s: no descriptor or thread", host.c_str());
        return LookupResult::NotFound;
    }
    // On every way out the caller leaves the lookup: once none waits, no caller joins it.
    const struct Leave {
        LookupService& service;
        Pending& p;
        ~Leave() { service.leave(p); }
    } leave{service, *p};
    pollfd fds[2] = {{p->doneFd, POLLIN, 0}, {wait.wakeFd, POLLIN, 0}};
    for (;;) {
        bool found = false;
        if (service.answer(*p, &found, out)) return found ? LookupResult::Found : LookupResult::NotFound;
        if ((fds[1].revents & POLLIN) || cancelled()) return LookupResult::GivenUp;
        int timeout = msLeft(wait.until);
        if (timeout == 0) return LookupResult::GivenUp;
        if (cancel) timeout = timeout < 0 ? kCancelSliceMs : std::min(timeout, kCancelSliceMs);
        if (::poll(fds, wait.wakeFd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return LookupResult::GivenUp;
    }
}

}  // namespace vor
