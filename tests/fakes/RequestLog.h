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

// Waits until `count` requests the filter keeps are in the log; cv is the one the
// fake notifies when it logs a request.
template <class Request, class Keep>
bool WaitLogged(std::mutex& mu, std::condition_variable& cv, const std::vector<Request>& log, size_t count,
                std::chrono::milliseconds timeout, Keep keep) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] {
        size_t n = 0;
        for (const Request& r : log) n += keep(r) ? 1 : 0;
        return n >= count;
    });
}

}  // namespace fakes
