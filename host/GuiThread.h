#pragma once
// Hands work to the GUI thread from any thread. The queue is guarded by a plain
// mutex, so what a function captures is handed over with a visible
// happens-before edge; the wake-up goes through the GUI thread's event loop.
#include <functional>

namespace host {

// Sets up the queue; call once on the GUI thread after the application object
// exists (further calls do nothing). The queue goes with the application.
void installGuiThreadQueue();

// Runs fn on the GUI thread's next turn, after what was posted before it.
// Any thread. False (fn dropped) when no queue is installed.
bool postToGuiThread(std::function<void()> fn);

// Whether the caller runs on the GUI thread (false without an application).
bool onGuiThread();

}  // namespace host
