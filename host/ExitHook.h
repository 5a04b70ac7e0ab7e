#pragma once
// What must happen before the program ends, on every way out (window closed,
// Quit, Exit on the password page, the event loop returning): recordings still
// running are finished so their files are complete, then the settings are
// written. Tasks run once, in stage order, then in the order they were added.
#include <cstdint>
#include <functional>

namespace host {

enum class ExitStage { FinishRecordings = 0, SyncSettings = 1 };
using ExitTaskId = std::uint64_t;

// Any thread.
ExitTaskId addExitTask(ExitStage stage, std::function<void()> task);
void removeExitTask(ExitTaskId id);

// Runs and removes every task added so far. GUI thread.
void runExitTasks();

// Runs the tasks, then ends the program with status: by default the event loop
// returns the status (main() returns it); without an application the process
// exits. GUI thread.
void exitApplication(int status);

// Replaces what exitApplication does after the tasks (tests); null restores it.
void setExitHandler(std::function<void(int)> handler);

// From now on SIGTERM, SIGINT and SIGHUP end the program as Quit does
// (exitApplication(0)), on the GUI thread's event loop: the handler only wakes
// the loop. A signal the process was started to ignore (nohup, a background
// job) stays ignored. Call once the application exists, on the GUI thread;
// further calls do nothing.
void exitOnSignals();

}  // namespace host
