// The edition table, the program's refusal of names that are no edition, and
// what the start-up hands on (SIGPIPE, protocol settings).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <csignal>

#include "AppTestSupport.h"
#include "base/ProtocolSettings.h"
#include "app/ConfigParamTool.h"
#include "app/Edition.h"
#include "app/QVSAppDelegate.h"

namespace {

struct EditionCase {
    const char* name;
    bool known;
    MainWindowKind window;
    const char* layout;
    int playerType;
};

TEST(Editions, TableByExactName) {
    const EditionCase cases[] = {
        {"ZavikPro", true, MainWindowKind::QVP2P, "QVP2PWindow", 0},
        {"ZavikQVS", true, MainWindowKind::NewQVS, "NewQVSWindow", 0},
        {"vZavikSuper", true, MainWindowKind::XM, "QVP2PWindow", 4},
        {"Pellor", true, MainWindowKind::XM, "QVP2PWindow", 8},
        {"KEST", true, MainWindowKind::XM, "QVP2PWindow", 13},
        // Letter case counts, and so does every character.
        {"zavikpro", false, {}, nullptr, 0},
        {"VZAVIKSUPER", false, {}, nullptr, 0},
        {"Kest", false, {}, nullptr, 0},
        {"KEST ", false, {}, nullptr, 0},
        {"vorudero", false, {}, nullptr, 0},
        {"", false, {}, nullptr, 0},
    };
    apptest::TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Edition* e = findEdition(c.name);
        ASSERT_EQ(e != nullptr, c.known);
        if (e) {
            EXPECT_EQ(e->window, c.window);
            EXPECT_STREQ(e->windowLayout, c.layout);
        }
        home.use(c.name);
        EXPECT_EQ(ConfigParamTool::playerType(), c.playerType);
        EXPECT_EQ(ConfigParamTool::appName(), QString(c.name));
        EXPECT_EQ(ConfigParamTool::valueOfInfoWithKey("CFBundleName").toString(), QString(c.name));
    }
}

// The program started under a name that is no edition says which names there
// are and ends with status 2, before it needs a display.
TEST(Editions, ProgramRefusesOtherNames) {
    QTemporaryDir dir;
    for (const char* name : {"zavikpro", "Unknown", "vorudero"}) {
        SCOPED_TRACE(name);
        const QString link = dir.path() + "/" + name;
        ASSERT_TRUE(QFile::link(VOR_PROGRAM, link));
        const apptest::Run r =
            apptest::runCommand("env -u DISPLAY -u WAYLAND_DISPLAY " + apptest::shellQuote(link) + " 2>&1");
        EXPECT_EQ(r.status, 2) << r.out;
        for (const QString& edition : editionNames())
            EXPECT_NE(r.out.find(edition.toStdString()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("\"") + name + "\""), std::string::npos) << r.out;
    }
}

TEST(Editions, LaunchIgnoresSigpipe) {
    apptest::TempHome home("NoSuchEdition");
    std::signal(SIGPIPE, SIG_DFL);
    QVSAppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // No edition, no window.
    EXPECT_EQ(delegate.windowController(), nullptr);
    // A broken pipe now reports an error instead of ending the process.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

TEST(Editions, ProtocolSettingsComeFromTheStore) {
    apptest::TempHome home("vZavikSuper");
    vor::SetProtocolSetting(vor::kDvripLookupHost, "stale");
    vor::SetProtocolSetting(vor::kDvripLookupPort, "1");
    ConfigParamTool::applyProtocolSettings();
    EXPECT_EQ(vor::ProtocolSetting(vor::kDvripLookupHost), "");
    EXPECT_EQ(vor::ProtocolSetting(vor::kDvripLookupPort), "15000");

    ConfigParamTool::settings()->setText(vor::kDvripLookupHost, "lookup.example.net");
    ConfigParamTool::settings()->setText(vor::kDvripLookupPort, "15001");
    home.use("vZavikSuper");  // a restart reads them back
    ConfigParamTool::applyProtocolSettings();
    EXPECT_EQ(vor::ProtocolSetting(vor::kDvripLookupHost), "lookup.example.net");
    EXPECT_EQ(vor::ProtocolSettingInt(vor::kDvripLookupPort, 0), 15001);
}

}  // namespace
