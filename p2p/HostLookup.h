#pragma once
// Name lookups of the rendezvous host off the client's threads. A name server
// that is slow, or whose answer is lost, keeps the system's resolver for
// seconds (its own time-out and retries), and nothing can cut that call short:
// the client's threads, which a stop joins, must not sit in it. Each lookup
// runs on a thread of its own; callers wait for the answer or for their wake
// descriptor, whichever comes first, and one that gives up leaves the lookup
// to end on its own. Callers of a host while a lookup of it runs share that
// lookup, so a hung name server holds one thread per host, not one per caller.
#include <netinet/in.h>

#include <functional>
#include <string>

namespace p2p {

using HostLookupFn = std::function<bool(const std::string& host, in_addr* out)>;

enum class LookupResult { Found, NotFound, GivenUp };

// An address in dotted form is taken at once; a name is looked up with
// `lookup` (the system's resolver when empty) on its lookup's thread. GivenUp
// when `wakeFd` became readable first.
LookupResult LookupHost(const std::string& host, const HostLookupFn& lookup, int wakeFd, in_addr* out);

// The system's resolver (getaddrinfo, IPv4).
bool SystemLookup(const std::string& host, in_addr* out);

}  // namespace p2p
