#pragma once
// A caller's stop of a call that another of its threads makes into a protocol
// object (Prepare, StartStream, a playback's open, a search).
//
// The caller marks that thread "in a call" before it calls, and a stop that
// finds the mark cancels what would follow. Between the mark and the object's
// session lock the scheduler may hold that thread for as long as it likes: a
// StopStream that runs meanwhile finds an idle object, ends, and lowers its
// abort, and the call then takes the lock and sets up a whole session against
// a device that may never answer. So the stop is given again while the call is
// still under way: a call that reaches the lock late is cut as soon as it
// waits, however far it had got when the stop began.
#include <chrono>

namespace vor {

// How often a stop is given again while the call it must end is still under way.
inline constexpr std::chrono::milliseconds kRecutInterval{20};

// stop() once, then again each time awaitLeft(kRecutInterval) finds the call
// still under way; awaitLeft(d) waits up to d and tells whether the call has
// left (no call enters again by then: the caller's mark refuses it). A call
// that finished between two of these stops may have set up a session after
// the last one: a caller whose call was under way stops once more once it has
// joined the thread.
template <class Stop, class AwaitLeft>
void StopUntilCallLeaves(Stop&& stop, AwaitLeft&& awaitLeft) {
    do stop();
    while (!awaitLeft(kRecutInterval));
}

}  // namespace vor
