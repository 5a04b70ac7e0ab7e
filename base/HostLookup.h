#pragma once
// Name lookups off the caller's thread. A name server that is slow, or whose
// answer is lost, keeps the system's resolver for seconds (its own time-out
// and retries), and nothing can cut that call short: a thread that a stop
// waits for must not sit in it. Each lookup runs on a thread of its own;
// callers wait for the answer, for their stop or for their time limit,
// whichever comes first, and one that gives up leaves the lookup to end on its
// own. Callers of a host while a lookup of it runs share that lookup (whichever
// lookup function they gave), so a hung name server holds one thread per host,
// not one per caller. Every name the program looks up goes through here.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace vor {

using HostLookupFn = std::function<bool(const std::string& host, in_addr* out)>;

enum class LookupResult { Found, NotFound, GivenUp };

// What a caller waits with; each part optional. The wake descriptor becomes
// readable when the caller is to give up; a caller without one gives a cancel
// flag, looked at every few milliseconds.
struct LookupWait {
    int wakeFd = -1;
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    // A caller whose wait is cut or over before an answer comes takes the
    // host's last answer when one came within kRecentAnswerMs (a stop's
    // sign-off to the device the session just spoke to: a cut shortens waits,
    // it does not lose what is known at once).
    bool takeRecent = false;
};

// How long an answer serves a caller that may not wait.
inline constexpr int kRecentAnswerMs = 60000;

// An address in dotted form is taken at once; a name is looked up with
// `lookup` (when empty, the process's lookup: SetHostLookup, else the
// system's resolver) on its lookup's thread. GivenUp when the wake descriptor,
// the cancel flag or the time limit came first (a caller already stopped
// starts no lookup).
LookupResult LookupHost(const std::string& host, const HostLookupFn& lookup, const LookupWait& wait, in_addr* out);
inline LookupResult LookupHost(const std::string& host, const HostLookupFn& lookup, int wakeFd, in_addr* out) {
    return LookupHost(host, lookup, LookupWait{.wakeFd = wakeFd}, out);
}

// The system's resolver (getaddrinfo, IPv4).
bool SystemLookup(const std::string& host, in_addr* out);

// Tests: the lookup of every caller that gives none, in place of the system's
// resolver (empty: the system's again), so a test can hold a name's lookup.
// Lookups under way keep the function they began with.
void SetHostLookup(HostLookupFn lookup);

}  // namespace vor
