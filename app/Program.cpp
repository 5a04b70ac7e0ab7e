#include "Program.h"

#include <QApplication>
#include <QFileInfo>

#include "app/ConfigParamTool.h"
#include "app/Edition.h"
#include "app/LiveViewController.h"
#include "app/LocalPages.h"
#include "app/PlaybackViewController.h"
#include "app/QVSAppDelegate.h"
#include "base/Log.h"
#include "base/SessionKit.h"
#include "host/Allocator.h"
#include "host/ExitHook.h"
#include "host/GuiThread.h"

namespace {
// How long the program's end waits, at most, for the devices to end the
// connections their sign-offs went on (all of them together).
constexpr int kExitGraceMs = 1000;
}  // namespace

int runProgram(int argc, char** argv, const std::function<void(QVSAppDelegate&)>& launched) {
    host::tuneAllocator();
    const QString name = QFileInfo(QFile::decodeName(argc > 0 ? argv[0] : "")).fileName();
    if (!findEdition(name)) {
        // Without an edition there would be no window at all; say how to start it.
        VOR_LOG_ERROR("%s: \"%s\" is not an edition. Start the program under one of the names %s "
                     "(the build links each of them to this program).\n",
                     argc > 0 ? argv[0] : "vorudero", qPrintable(name),
                     qPrintable(editionNames().join(", ")));
        return 2;
    }
    ConfigParamTool::setAppName(name);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(name);
    QCoreApplication::setApplicationName(name);
    QGuiApplication::setApplicationDisplayName(name);
    host::installGuiThreadQueue();
    host::exitOnSignals();

    ConfigParamTool::applyProtocolSettings();
    registerLivePages();
    registerLocalPages();
    registerPlaybackPages();
    host::addExitTask(host::ExitStage::SyncSettings, [] { ConfigParamTool::settings()->sync(); });

    int status;
    {
        QVSAppDelegate delegate;
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        if (launched) launched(delegate);
        status = app.exec();
        host::runExitTasks();
    }
    // The players have stopped: their sign-offs are on their way. The devices'
    // answers to what came before them must not meet the sockets the process's
    // end closes, or the devices lose the sign-offs behind them.
    vor::FinishSignedOff(vor::DeadlineAfterMs(kExitGraceMs));
    return status;
}
