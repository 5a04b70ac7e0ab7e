#pragma once
// How many times slower the sanitizer builds run: suites that wait for a
// session stretch their windows and shrunk limits by it.
#include <chrono>

namespace kit {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlow = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr int kSlow = 3;
#else
inline constexpr int kSlow = 1;
#endif
#else
inline constexpr int kSlow = 1;
#endif

// A stop or a destruction ends within a second whatever the device does: half
// of it the stop deadline, which the device has for the courtesy messages, and
// half the class's own work (joining its threads, closing, freeing), which the
// sanitizers slow. A wait the stop does not cut takes a receive or connect limit.
inline constexpr std::chrono::milliseconds kStopBound{500 + 500 * kSlow};

// How long the kit's waits for what another thread or a peer does look before
// they give up, unless told: seconds past the normal case, stretched by the
// sanitizers, for a loaded machine.
inline constexpr std::chrono::milliseconds kWaitLimit{5000 * kSlow};
// The same in plain milliseconds, for the waits that take a count (Qt's, the C
// interfaces' limits).
inline constexpr int kWaitLimitMs = static_cast<int>(kWaitLimit.count());

}  // namespace kit
