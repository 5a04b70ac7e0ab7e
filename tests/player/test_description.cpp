/*
 * Checks how player codes become text: first each listed code against its English wording, then
 * the same lookup with a translation installed in a string table shared by the whole process.
 */
#include <gtest/gtest.h>

#include "VORudero/VORuderoDescription.h"
#include "host/Localized.h"

namespace {

TEST(StatusText, EveryCode) {
    // 7 and -100 lie outside the run from 6 to -17 and, like -11, -12 and -17, give an empty
    // string.
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {6, "Pause"},
        {5, "Connect to server successfully"},
        {4, "Connect to server..."},
        {3, "Connect to server fail"},
        {2, "Stopped"},
        {1, "Playing"},
        {0, "Player Ready"},
        {-1, "Invalid password"},
        {-2, "Invalid user"},
        {-3, "Login fail"},
        {-4, "Login fail"},
        {-5, "Login locked"},
        {-6, "Login fail"},
        {-7, "Login fail"},
        {-8, "Login fail"},
        {-9, "Network error"},
        {-10, "No response"},
        {-11, ""},
        {-12, ""},
        {-13, "Beyond the max channel"},
        {-14, "Max User error"},
        {-15, "Record file over"},
        {-16, "The user is limited of authority"},
        {-17, ""},
        {7, ""},
        {-100, ""},
    };
    // Five codes share "Login fail", so the code is printed to tell which row failed.
    for (const auto& r : rows) EXPECT_EQ(VORuderoDescription::localizedDescriptionWithCode(r.code), r.text) << r.code;
}

TEST(StatusText, LooksUpTheDesStringsTable) {
    // The English text is the key: -9 gives "Network error", which the table turns into
    // "Netzwerkfehler".
    host::InstallLocalizationTable("DesStrings", {{"Network error", "Netzwerkfehler"}});
    EXPECT_EQ(VORuderoDescription::localizedDescriptionWithCode(-9), "Netzwerkfehler");
    // A key absent from the table comes back unchanged.
    EXPECT_EQ(VORuderoDescription::localizedDescriptionWithCode(-10), "No response");
    EXPECT_EQ(host::Localized("MenuStrings", "Network error"), "Network error");
    // Installing an empty table replaces the earlier entries, so tests that run later in this
    // process see English again.
    host::InstallLocalizationTable("DesStrings", {});
    EXPECT_EQ(VORuderoDescription::localizedDescriptionWithCode(-9), "Network error");
}

}  // namespace
