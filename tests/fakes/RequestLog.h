#pragma once
// Reading a fake's log of the requests it took, under the fake's own lock: the
// whole log, the requests a filter keeps, and a wait until enough have come.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace fakes {

template <class Request>
std::vector<Request> Logged(std::mutex& mu, const std::vector<Request>& log) {
    std::lock_guard<std::mutex> l(mu);
    return log;
}

template <class Request, class Keep>
std::vector<Request> Logged(std::mutex& mu, const std::vector<Request>& log, Keep keep) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Request> out;
    for (const Request& r : log)
        if (keep(r)) out.push_back(r);
    return out;
}

// Waits until `count` requests the filter keeps are among the first end() of the
// log (a fake that logs a request before it acts on it counts only those acted
// on); cv is the one the fake notifies when that grows. Each wake reads only what
// came since the last: the fake logs under this lock, and a client that floods it
// (a seek every half millisecond) would otherwise have each request wait for a
// read of the whole log, the fake falling further behind as the log grows.
template <class Request, class End, class Keep>
bool WaitLoggedUpTo(std::mutex& mu, std::condition_variable& cv, const std::vector<Request>& log, End end, size_t count,
                    std::chrono::milliseconds timeout, Keep keep) {
    std::unique_lock<std::mutex> l(mu);
    size_t read = 0, n = 0;
    return cv.wait_for(l, timeout, [&] {
        for (const size_t upTo = end(); read < upTo; ++read) n += keep(log[read]) ? 1 : 0;
        return n >= count;
    });
}

template <class Request, class Keep>
bool WaitLogged(std::mutex& mu, std::condition_variable& cv, const std::vector<Request>& log, size_t count,
                std::chrono::milliseconds timeout, Keep keep) {
    return WaitLoggedUpTo(mu, cv, log, [&] { return log.size(); }, count, timeout, keep);
}

}  // namespace fakes
