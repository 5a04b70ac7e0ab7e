// The PTZ and layout panel: the stored recent-layout list and current layout
// after each choice, the first-start defaults, and what the camera buttons post
// on press and release (also when the release happens away from the button).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <vector>

#include "app/ConfigParamTool.h"
#include "app/QVControls.h"
#include "app/QVPTZViewController.h"
#include "host/NotificationCenter.h"
#include "host/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/GuiTestSupport.h"

namespace {

// One notification as it looked when it was posted. The tag is read from the sender inside the
// callback, so an entry still holds after the panel has changed or is gone.
struct Posted {
    QString name;
    int tag = 0;
    QVariantMap info;
};

// Records the panel's notifications while alive.
class Recorder {
public:
    Recorder() {
        // Observers are matched by the exact spelling of these names. A name changed on one side
        // only shows up as a missing post, not as an error.
        for (const char* name : {"PTZControllerNotification", "ChanngeScreemModeNodtifiaciton",
                                 "CaptureImageNotifiaction", "CaptureRecordNotification"}) {
            _tokens.push_back(host::NotificationCenter::defaultCenter().addObserver(
                name, [this](const host::Notification& n) { posts.push_back({n.name, QVTagOf(n.object), n.userInfo}); }));
        }
    }
    ~Recorder() {
        // The callbacks write into this object, so the tokens have to be handed back before it
        // dies. Otherwise the next post would reach a destroyed recorder.
        for (auto t : _tokens) host::NotificationCenter::defaultCenter().removeObserver(t);
    }
    std::vector<Posted> posts;

private:
    std::vector<host::NotificationCenter::Token> _tokens;
};

// Reads the four keys in the order the expectations use: slots 1 to 3, then the current layout. A
// missing key reads as 0, which is no layout used here, so it fails the comparison.
std::vector<int> stored() {
    auto s = ConfigParamTool::settings();
    return {int(s->integer(kDefaultSreem1).value_or(0)), int(s->integer(kDefaultSreem2).value_or(0)),
            int(s->integer(kDefaultSreem3).value_or(0)), int(s->integer(kDefaultSreemLayout).value_or(0))};
}

// Looks a button up by its tag, so callers need not know its position. The result is null for a
// layout without a button, and the table test clicks it unchecked, so its steps may name only 1,
// 4, 6, 8, 9 or 16.
QPushButton* fixedFor(QVPTZViewController& panel, int layout) {
    for (int i = 0; i < 6; ++i)
        if (QVTag(panel.fixedButton(i)) == layout) return panel.fixedButton(i);
    return nullptr;
}

// Collects every checked button instead of stopping at the first. Comparing with a one-element
// list thus also proves that no second button stays checked.
std::vector<int> checkedFixed(QVPTZViewController& panel) {
    std::vector<int> on;
    for (int i = 0; i < 6; ++i)
        if (panel.fixedButton(i)->isChecked()) on.push_back(QVTag(panel.fixedButton(i)));
    return on;
}

// What the user reads under a recent-layout button.
QString caption(int layout) { return layout == -1 ? "Full Screen" : QString("%1 Screen%2").arg(layout).arg(layout == 1 ? "" : "s"); }

TEST(PtzPanel, FirstStartDefaults) {
    // The temporary home has to come before the panel, because building the panel already reads
    // the settings and writes the defaults into them.
    apptest::TempHome home;
    QVPTZViewController panel;
    EXPECT_EQ(stored(), (std::vector<int>{4, 6, 8, 6}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(panel.recentLabel(i)->text(), caption(4 + 2 * i));
    // The group captions read as words, not as the keys they are looked up by.
    QStringList texts;
    for (const QLabel* l : panel.findChildren<QLabel*>()) texts << l->text();
    for (const char* text : {"Panel", "Layout", "Preset", "Speed"}) EXPECT_TRUE(texts.contains(text)) << text;
    // The current layout is 6, which sits in slot 1 of {4, 6, 8}, so that slot is checked and its
    // neighbour is not.
    EXPECT_TRUE(panel.recentButton(1)->isChecked());
    EXPECT_FALSE(panel.recentButton(0)->isChecked());
    EXPECT_EQ(checkedFixed(panel), std::vector<int>{6});
    EXPECT_EQ(panel.presetPopUp()->count(), 255);
    EXPECT_EQ(panel.speedPopUp()->count(), 30);
    // Both lists start at "1", so an entry's index is one less than the number it shows.
    EXPECT_EQ(panel.presetPopUp()->currentText(), "1");
    EXPECT_EQ(panel.speedPopUp()->currentText(), "1");
}

TEST(PtzPanel, OneMissingRecentKeyResetsAllFour) {
    apptest::TempHome home;
    auto s = ConfigParamTool::settings();
    // None of the stored values equals its default, so a slot left as it was would be noticed.
    // With one key missing the list is not patched: the valid 9 and 16 are dropped as well.
    s->setInteger(kDefaultSreem1, 9);
    s->setInteger(kDefaultSreem2, 16);
    s->setInteger(kDefaultSreemLayout, 16);  // kDefaultSreem3 missing
    QVPTZViewController panel;
    EXPECT_EQ(stored(), (std::vector<int>{4, 6, 8, 6}));
    EXPECT_EQ(panel.defaultSreem(), (std::array<int, 3>{4, 6, 8}));
}

// A sequence of choices and the stored list and layout after each.
TEST(PtzPanel, RecentLayoutTable) {
    // A layout not yet in the list drops slot 0, moves the others down and enters at the end: {4,
    // 6, 8} and 16 give {6, 8, 16}. One already listed keeps the order and changes only the
    // current layout. Full screen enters the list as -1 but never becomes the stored current
    // layout.
    apptest::TempHome home;
    QVPTZViewController panel;
    Recorder rec;
    struct Step {
        const char* what;
        // Slots start at 100 to stay clear of real layouts, the largest of which is 16.
        int layout;  // fixed layout, -1 the full-screen button, 100 + slot a recent button
        std::vector<int> expected;  // kDefaultSreem1..3, kDefaultSreemLayout
        // The tag is what was chosen, which is not always what is stored: full screen posts -1
        // while the stored layout stays 8.
        int postedTag;
    };
    const Step steps[] = {
        {"fixed 16", 16, {6, 8, 16, 16}, 16},
        {"fixed 8 (already recent)", 8, {6, 8, 16, 8}, 8},
        {"full screen", -1, {8, 16, -1, 8}, -1},
        {"full screen again", -1, {8, 16, -1, 8}, -1},
        {"recent slot 1 (16)", 101, {8, 16, -1, 16}, 16},
        {"recent slot 2 (full screen)", 102, {8, 16, -1, 16}, -1},
        {"fixed 1", 1, {16, -1, 1, 1}, 1},
    };
    // All steps act on the same panel, so each expectation builds on the list left by the step
    // before. Moving or removing a step changes those after it.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        rec.posts.clear();
        if (step.layout == -1) {
            panel.fullScreenButton()->click();
        } else if (step.layout >= 100) {
            panel.recentButton(step.layout - 100)->click();
        } else {
            fixedFor(panel, step.layout)->click();
        }
        EXPECT_EQ(stored(), step.expected);
        // Stops here on a mismatch, since the next lines read the first entry. Exactly one post
        // also means that updating the checked buttons does not post again.
        ASSERT_EQ(rec.posts.size(), 1u);
        EXPECT_EQ(rec.posts[0].name, "ChanngeScreemModeNodtifiaciton");
        EXPECT_EQ(rec.posts[0].tag, step.postedTag);
        // Buttons show the stored layout.
        const int current = step.expected[3];
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(panel.recentLabel(i)->text(), caption(step.expected[i]));
            // A slot is checked when it holds the stored layout, not when it was clicked last.
            // After "recent slot 2" the list is {8, 16, -1} and the layout 16, so slot 1 is
            // checked.
            EXPECT_EQ(panel.recentButton(i)->isChecked(), step.expected[i] == current);
        }
        EXPECT_EQ(checkedFixed(panel), std::vector<int>{current});
    }
}

TEST(PtzPanel, PressAndReleasePayloads) {
    apptest::TempHome home;
    QVPTZViewController panel;
    // The panel must really be on screen, because the last part of this test hides it and expects
    // a reaction to that.
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    panel.presetPopUp()->setCurrentIndex(2);  // preset "3"
    panel.speedPopUp()->setCurrentIndex(4);   // speed "5"
    Recorder rec;
    for (int command : {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
        SCOPED_TRACE(command);
        rec.posts.clear();
        QVButton* b = panel.ptzButton(command);
        ASSERT_NE(b, nullptr);
        QTest::mousePress(b, Qt::LeftButton);
        // The button that took the press also gets the release, here with a position outside it.
        // That makes no click, so a stop tied to the click would not be sent and the camera would
        // keep moving.
        QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(-200, -200));  // let go away from the button
        ASSERT_EQ(rec.posts.size(), 2u);
        EXPECT_EQ(rec.posts[0].info["kPTZCmd"].toInt(), command);
        EXPECT_EQ(rec.posts[1].info["kPTZCmd"].toInt(), 0);
        for (const Posted& p : rec.posts) {
            EXPECT_EQ(p.name, "PTZControllerNotification");
            // The two values count differently: the preset goes out as the number shown (index 2,
            // text "3", sent 3), the speed as the list index (index 4, text "5", sent 4). The stop
            // carries the same values as the command.
            EXPECT_EQ(p.info["kPTZData"].toInt(), 3);
            EXPECT_EQ(p.info["kPTZSpeed"].toInt(), 4);
        }
    }
    // A press whose release never reaches the button still ends with the stop.
    rec.posts.clear();
    QTest::mousePress(panel.ptzButton(9), Qt::LeftButton);
    // Hiding the panel while the button is held has to produce the second post by itself.
    panel.hide();
    ASSERT_EQ(rec.posts.size(), 2u);
    EXPECT_EQ(rec.posts[1].info["kPTZCmd"].toInt(), 0);
}

TEST(PtzPanel, CaptureButtonsAndStoredChoices) {
    apptest::TempHome home;
    {
        // The inner block destroys this panel before the second one is built, so the later checks
        // can only see what reached the settings.
        QVPTZViewController panel;
        Recorder rec;
        panel.snapshotButton()->click();
        panel.recordButton()->click();
        ASSERT_EQ(rec.posts.size(), 2u);
        EXPECT_EQ(rec.posts[0].name, "CaptureImageNotifiaction");
        EXPECT_EQ(rec.posts[1].name, "CaptureRecordNotification");

        // Two changes within a second: what is stored is the choice at store time.
        panel.speedPopUp()->setCurrentIndex(3);
        // Setting the index from code does not emit activated(), which Qt keeps for a user's
        // choice, so the test emits it itself.
        emit panel.speedPopUp()->activated(3);
        panel.speedPopUp()->setCurrentIndex(7);
        emit panel.speedPopUp()->activated(7);
        panel.presetPopUp()->setCurrentIndex(10);
        emit panel.presetPopUp()->activated(10);
        // Storing is delayed: right after the changes the key is still absent. The waits below run
        // the event loop so that the delayed store can happen.
        EXPECT_FALSE(ConfigParamTool::settings()->integer(kPTZSpeed).has_value());
        // The index is stored, not the text: 7 here comes back as "8" in the next panel, and
        // preset index 10 as "11".
        QTRY_COMPARE_WITH_TIMEOUT(ConfigParamTool::settings()->integer(kPTZSpeed).value_or(-1), 7, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(ConfigParamTool::settings()->integer(kPTZData).value_or(-1), 10, 3000);
    }
    QVPTZViewController again;
    EXPECT_EQ(again.speedPopUp()->currentText(), "8");
    EXPECT_EQ(again.presetPopUp()->currentText(), "11");
}

// The fixed-layout icons have no caption: hovering one tells its layout in words.
TEST(PtzPanel, FixedLayoutIconsTellTheirLayoutOnHover) {
    apptest::TempHome home;
    QVPTZViewController panel;
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    panel.onShowScreem();
    std::vector<int> layouts;
    for (int i = 0; i < 6; ++i) {
        QPushButton* b = panel.fixedButton(i);
        layouts.push_back(QVTag(b));
        const QPoint centre = b->rect().center();
        // The event is sent straight to the button, which skips the hover delay. It needs the
        // point both in the button's and in screen coordinates.
        QHelpEvent hover(QEvent::ToolTip, centre, b->mapToGlobal(centre));
        QApplication::sendEvent(b, &hover);
        ASSERT_EVENTUALLY(QToolTip::isVisible());
        EXPECT_EQ(QToolTip::text(), caption(QVTag(b)));
        QToolTip::hideText();
        // Qt hides a tooltip with a delay. Without this wait the next round could find the old
        // tooltip still visible and compare its text.
        ASSERT_EVENTUALLY(!QToolTip::isVisible());
    }
    EXPECT_EQ(layouts, (std::vector<int>{1, 4, 6, 8, 9, 16}));
}

TEST(PtzPanel, LayoutGroupSlides) {
    apptest::TempHome home;
    QVPTZViewController panel;
    panel.onShowScreem();
    // The position is checked right after the call with no event loop in between, so the move has
    // to be complete on return. Showing puts the box 54 pixels up, hiding brings it back to 0.
    EXPECT_EQ(panel.screemOutsideBox()->geometry().top(), -54);
    panel.onHiddenScreem();
    EXPECT_EQ(panel.screemOutsideBox()->geometry().top(), 0);
}

}  // namespace
