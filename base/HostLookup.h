#pragma once
// Name lookups off the caller's thread. A name server that is slow, or whose
// answer is lost, keeps the system's resolver for seconds (its own time-out
// and retries), and nothing can cut that call short: a thread that a stop
// waits for must not sit in it. Each lookup runs on a thread of its own;
// callers wait for the answer, for their stop or for their time limit,
// whichever comes first, and one that gives up leaves the lookup to end on its
// own. A caller joins a lookup of its host under way while another caller
// still waits on it (whichever lookup function they gave); one that every
// caller has left is not joined again: it began before what its callers gave
// up on (a name server that came back, a hosts file written), so the next
// caller starts a new lookup. A host has at most kMaxLookupsPerHost lookups
// running, so a hung name server holds a few threads per host, however often
// its callers give up and ask again. Every name the program looks up goes
// through here.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace vor {

using HostLookupFn = std::function<bool(const std::string& host, in_addr* out)>;

enum class LookupResult { Found, NotFound, GivenUp };

// What a caller waits with; each part optional. The wake descriptor becomes
// readable when the caller is to give up; a caller without one may give a
// cancel flag, looked at every few milliseconds (a caller with a descriptor
// has its flag ignored: the descriptor is readable whenever the flag is up).
struct LookupWait {
    int wakeFd = -1;
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
};

// How many lookups of one host run at once, the one its callers wait on and
// those every caller has left. A left lookup keeps its thread until the
// resolver gives up (about 10 s with one silent name server), and a caller
// that comes after the network is back needs one lookup begun since; three
// let a user stop and start a device twice within that span and still get a
// fresh one, while a caller that gives up and asks again in a loop against a
// name server that never answers holds no more than three threads for the
// host. Past it a caller joins the newest: of those running it began last, so
// it has seen the most of the network as it is now.
inline constexpr int kMaxLookupsPerHost = 3;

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
