// Press-and-release controls, queued alerts and notifications that hop to the
// GUI thread.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <thread>

#include "GuiTestSupport.h"
#include "app/Categories.h"
#include "app/QVControls.h"
#include "host/AlertPresenter.h"
#include "host/NotificationCenter.h"

namespace {

// Drives real widgets with simulated mouse input and worker threads, and checks the order of what
// they report. The control tests append each callback to a string, so one comparison covers both
// which callbacks ran and when. The alert and notification tests hand work over from a worker that
// is joined first, then let the GUI thread process events until the result shows.
TEST(QVButtonTest, TouchActionsOnEveryPressAndRelease) {
    QWidget window;
    window.resize(300, 200);
    auto* button = new QVButton("Up", &window);
    button->setGeometry(100, 80, 80, 30);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::string log;
    QObject::connect(button, &QPushButton::clicked, [&] { log += "click "; });
    const QPoint inside = button->rect().center();

    // No touch actions: a plain button.
    QTest::mouseClick(button, Qt::LeftButton, {}, inside);
    EXPECT_EQ(log, "click ");
    log.clear();

    button->setTouchDownAction([&](QVButton* b) { log += b == button ? "down " : "other "; });
    button->setTouchUpAction([&](QVButton* b) { log += b == button ? "up " : "other "; });
    QTest::mouseClick(button, Qt::LeftButton, {}, inside);
    EXPECT_EQ(log, "down click up ");
    log.clear();
    // Released away from the button: both touch actions, no click.
    QTest::mousePress(button, Qt::LeftButton, {}, inside);
    QTest::mouseMove(button, QPoint(-50, -50));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-50, -50));
    EXPECT_EQ(log, "down up ");
}

TEST(QVSliderTest, TouchActionsAroundADrag) {
    QWidget window;
    window.resize(400, 100);
    auto* slider = new QVSlider(Qt::Horizontal, &window);
    slider->setGeometry(20, 30, 360, 30);
    slider->setRange(0, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::string log;
    slider->setTouchDownAction([&] { log += "down "; });
    slider->setTouchUpAction([&] { log += "up "; });
    QObject::connect(slider, &QSlider::valueChanged, [&](int) {
        // A drag can change the value many times; logging only the first keeps the expected string
        // fixed.
        if (log.find("move") == std::string::npos) log += "move ";
    });
    const int y = slider->height() / 2;
    // At value 0 the handle sits at the left end, so x = 3 grabs it. Dragging to 300 of 360 pixels
    // lands near 80 of 100, well above the 50 checked below.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(3, y));
    QTest::mouseMove(slider, QPoint(300, y));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(300, y));
    EXPECT_EQ(log, "down move up ");
    EXPECT_GT(slider->value(), 50);
}

// Looks through all top-level widgets rather than asking the presenter, so a second box open
// beside the current one is counted too.
QList<QMessageBox*> visibleBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes << box;
    return boxes;
}

TEST(Alerts, FromAnyThreadOneAtATimeInOrder) {
    auto presenter = host::MessageBoxPresenter::create();
    host::setAlertPresenter(presenter);
    // The GUI thread is blocked in join, so showAlertOnlyMessage must return without waiting for
    // its box to be closed, or this would hang.
    std::thread([] {
        showAlertOnlyMessage("first message");
        showAlertOnlyMessage("second message");
    }).join();
    for (const char* text : {"first message", "second message"}) {
        SCOPED_TRACE(text);
        ASSERT_EVENTUALLY(presenter->currentBox() && presenter->currentBox()->isVisible());
        QMessageBox* box = presenter->currentBox();
        EXPECT_EQ(box->informativeText(), text);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->buttons()[0]->text(), "OK");
        EXPECT_EQ(visibleBoxes().size(), 1);
        // Closing this box is what lets the next message appear.
        box->buttons()[0]->click();
    }
    ASSERT_EVENTUALLY(visibleBoxes().isEmpty());
    EXPECT_EQ(presenter->currentBox(), nullptr);
    EXPECT_EQ(presenter->waitingCount(), 0);

    // The button that ended an alert is reported.
    int pressed = -1;
    host::Alert choice;
    choice.informativeText = "choose";
    choice.buttons = {"Yes", "No"};
    // The index is the position in the buttons list: "No" is the second, so 1 is expected.
    choice.done = [&](int index) { pressed = index; };
    presenter->present(choice);
    ASSERT_EVENTUALLY(presenter->currentBox());
    for (QAbstractButton* b : presenter->currentBox()->buttons())
        if (b->text() == "No") b->click();
    ASSERT_EVENTUALLY((pressed) == (1));
    host::setAlertPresenter(nullptr);
}

TEST(NotificationsToWidgets, PostsFromWorkersRunOnTheGuiThread) {
    host::NotificationCenter center;
    // On the heap because the test deletes it while a call is still queued.
    auto* context = new QWidget();
    std::thread::id ranOn;
    int calls = 0;
    center.addObserver("N", context, [&](const host::Notification& n) {
        ranOn = std::this_thread::get_id();
        calls += n.object.toInt();
    });
    std::thread([&] { center.post("N", 1); }).join();
    EXPECT_EQ(calls, 0);  // queued, not run on the worker
    ASSERT_EVENTUALLY((calls) == (1));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // A context that goes before the queued call is never reached.
    std::thread([&] { center.post("N", 1); }).join();
    delete context;
    // Runs the event loop for a while, so a call that wrongly survived its context would show up
    // as a count of 2.
    QTest::qWait(20);
    EXPECT_EQ(calls, 1);
}

}  // namespace
