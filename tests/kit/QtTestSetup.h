#pragma once
// For the main() of a GUI suite: include it in that one file. Under
// ThreadSanitizer, Qt and the libraries under it are not instrumented, so their
// own hand-overs between their threads would show as races; those reports are
// suppressed and Qt is made to run its single-threaded variants. Every access of
// our own code is still checked.
#include <QtGlobal>

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6DBus.so.6\n"
           "race:libQt6XcbQpa.so.6\n"
           "race:libxcb.so.1\n"
           "race:libglib-2.0.so.0\n";
}
#endif

namespace kit {

// Call before the application object exists.
inline void prepareQtForSanitizers() {
#if defined(__SANITIZE_THREAD__)
    qputenv("LP_NUM_THREADS", "0");  // the software rasteriser draws on one thread
    qputenv("QT_NO_GLIB", "1");      // Qt's own event loop in place of GLib's
#endif
}

}  // namespace kit
