#pragma once
// A name server that holds every question until let go, as one whose network
// went away holds it for the resolver's whole time-out and retries, then
// answers each name with the loopback address the fakes serve on. Once back
// (answerFromNow) it answers new questions at once, and those it holds stay
// held: a lookup begun before cannot know. Given to the program as its lookup
// (vor::SetHostLookup, or a P2P client's own); the lookups it holds share its
// state, so they may outlive the test (a process that ends with one held).
#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/HostLookup.h"
#include "tests/kit/Slowdown.h"

namespace kit {

struct HeldNames {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> asked;  // every question, in order
    int holding = 0;                 // questions held now
    bool released = false;
    bool answering = false;          // new questions answered at once

    // Holds each question until release(), or at most the kit's wait limit
    // (or answers it at once, once answering).
    static vor::HostLookupFn Lookup(const std::shared_ptr<HeldNames>& names) {
        return [names](const std::string& host, in_addr* out) {
            std::unique_lock<std::mutex> l(names->mu);
            names->asked.push_back(host);
            if (!names->answering) ++names->holding;
            names->cv.notify_all();
            if (names->answering) return ::inet_pton(AF_INET, "127.0.0.1", out) == 1;
            names->cv.wait_for(l, kWaitLimit, [&] { return names->released; });
            --names->holding;
            names->cv.notify_all();
            return ::inet_pton(AF_INET, "127.0.0.1", out) == 1;
        };
    }
    // Whether host has been asked for (waiting for it up to the kit's limit).
    bool awaitAsked(const std::string& host) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWaitLimit, [&] { return std::count(asked.begin(), asked.end(), host) > 0; });
    }
    // Whether count questions are held at once (waiting up to the kit's limit).
    bool awaitHolding(int count) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWaitLimit, [&] { return holding == count; });
    }
    size_t timesAsked(const std::string& host) {
        std::lock_guard<std::mutex> l(mu);
        return static_cast<size_t>(std::count(asked.begin(), asked.end(), host));
    }
    // The name server is back: questions from now on are answered at once.
    void answerFromNow() {
        std::lock_guard<std::mutex> l(mu);
        answering = true;
    }
    // Lets every question go, those to come too; true once none is held.
    bool release() {
        std::unique_lock<std::mutex> l(mu);
        released = true;
        cv.notify_all();
        return cv.wait_for(l, kWaitLimit, [&] { return holding == 0; });
    }
};

// The process's lookup for the object's life: `names`, held.
class ScopedHeldLookup {
public:
    ScopedHeldLookup() { vor::SetHostLookup(HeldNames::Lookup(names)); }
    ~ScopedHeldLookup() { vor::SetHostLookup({}); }
    ScopedHeldLookup(const ScopedHeldLookup&) = delete;
    ScopedHeldLookup& operator=(const ScopedHeldLookup&) = delete;
    HeldNames* operator->() const { return names.get(); }

    const std::shared_ptr<HeldNames> names = std::make_shared<HeldNames>();
};

}  // namespace kit
