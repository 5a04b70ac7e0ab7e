#pragma once
// The program from its start to its end: the edition from the name it was
// started under, the application and its pages, the launch, the event loop, and
// every way out (Quit, closing the window, Exit on the password page, SIGTERM,
// SIGINT and SIGHUP) through the exit tasks: recordings finished, settings
// written, then the windows and their players go. Gives the exit status.
#include <functional>

class QVSAppDelegate;

// `launched` runs once the edition's window is up, before the event loop starts
// (a test drives the program from there).
int runProgram(int argc, char** argv, const std::function<void(QVSAppDelegate&)>& launched = {});
