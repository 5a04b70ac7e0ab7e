// Every text the program shows through the localisation tables has a readable
// English form: the English tables' texts read as words, and a walk through each
// edition's window (its pages, the device form, the layout panel with every
// layout among its recent ones, every status caption) looks up no key that has
// no entry. The suite's main also fails any test that showed such a key.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <cctype>

#include "AppTestSupport.h"
#include "VORudero/VORuderoDescription.h"
#include "app/DeviceInfoWindowController.h"
#include "app/DeviceManagerViewController.h"
#include "app/LiveViewController.h"
#include "app/LocalPages.h"
#include "app/PlaybackViewController.h"
#include "app/QVP2PWindowController.h"
#include "app/QVPTZViewController.h"
#include "app/QVSAppDelegate.h"
#include "host/ExitHook.h"
#include "host/Localized.h"

namespace {

// A key rather than words: a small letter followed by a capital ("PresetPoint"),
// or a letter run into a digit ("Sreem4").
bool readsAsKey(const std::string& text) {
    if (text.empty()) return true;
    for (size_t i = 1; i < text.size(); ++i) {
        const unsigned char a = text[i - 1], b = text[i];
        if (std::islower(a) && std::isupper(b)) return true;
        if ((std::isalpha(a) && std::isdigit(b)) || (std::isdigit(a) && std::isalpha(b))) return true;
    }
    return false;
}

// Keys without an entry looked up since before (the suite's main reports those
// of other tests itself).
std::string missingSince(const std::vector<std::pair<std::string, std::string>>& before) {
    std::string out;
    for (const auto& miss : host::LocalizationMisses())
        if (std::find(before.begin(), before.end(), miss) == before.end())
            out += " \"" + miss.first + "\":\"" + miss.second + "\"";
    return out;
}

TEST(Captions, EnglishTablesReadAsWords) {
    for (const char* table : {"", "DesStrings", "MenuStrings"}) {
        const auto& entries = host::EnglishTable(table);
        EXPECT_GT(entries.size(), 5u) << table;
        for (const auto& [key, text] : entries) EXPECT_FALSE(readsAsKey(text)) << table << ": " << key << " = " << text;
    }
    // The five captions the panel showed as keys.
    for (const char* key : {"Sreem4", "Sreem6", "Sreem8", "Screem", "PresetPoint"})
        EXPECT_NE(host::Localized("", key), key);
    // The tables' form: escapes, comments, and lines that are no entry.
    const auto t = host::ReadStringsTable(
        "// a comment \"x\" = \"y\";\n\"a\" = \"say \\\"hi\\\"\";\n/* \"b\" = \"no\";\n*/ nonsense\n\"c\"=\"two\\nlines\";");
    EXPECT_EQ(t, (std::map<std::string, std::string>{{"a", "say \"hi\""}, {"c", "two\nlines"}}));
}

class EditionCaptions : public testing::TestWithParam<const char*> {};

TEST_P(EditionCaptions, EveryTextShownHasAnEntry) {
    const auto before = host::LocalizationMisses();
    // The program's pages, as its start registers them.
    registerLivePages();
    registerLocalPages();
    registerPlaybackPages();
    apptest::TempHome home(GetParam());
    host::setExitHandler([](int) {});
    {
        QVSAppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        ASSERT_NE(delegate.windowController(), nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(delegate.windowController()));
        if (auto* w = qobject_cast<QVP2PWindowController*>(delegate.windowController())) {
            // Every page of the toolbar (the home item opens a browser), then the password page.
            for (QAction* item : w->mainToolBar()->actions()) {
                if (item == w->homeToolbarItem() || item->objectName() == "flexibleSpace") continue;
                item->trigger();
                QCoreApplication::processEvents();
            }
            auto* live = dynamic_cast<LiveViewController*>(w->liveController());
            ASSERT_NE(live, nullptr);
            DeviceManagerViewController* devices = live->deviceViewController();
            ASSERT_NE(devices, nullptr);
            devices->onLockOrUnlockDevice(true);
            devices->onLockOrUnlockDevice(false);
            devices->onAddDevice();
            for (DeviceInfoWindowController* form : devices->openForms()) form->close();
            w->onLogin();
            QCoreApplication::processEvents();
        }
    }
    host::setExitHandler(nullptr);
    host::runExitTasks();
    // The other edition's device form, the panel with every layout (and full
    // screen) among its recent ones, and every status caption.
    for (const char* layout : {"DeviceInfoWindowController", "DeviceInfoWindowControllerVT"})
        DeviceInfoWindowController form(layout);
    QVPTZViewController panel;
    for (int i = 0; i < 6; ++i) panel.fixedButton(i)->click();
    panel.fullScreenButton()->click();
    for (int code = -20; code <= 10; ++code) VORuderoDescription::localizedDescriptionWithCode(code);
    EXPECT_EQ(missingSince(before), "");
}

INSTANTIATE_TEST_SUITE_P(Editions, EditionCaptions, testing::Values("ZavikPro", "vZavikSuper", "Pellor", "KEST", "ZavikQVS"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
