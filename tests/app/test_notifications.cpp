// Notifications: synchronous, ordered delivery on the posting thread, and
// observers that go with their context.
#include <gtest/gtest.h>

#include <QObject>
#include <string>

#include "host/NotificationCenter.h"

namespace {

// The handlers append to one log, so its text shows both which ones ran and in what order: "a1 bN
// " means the one registered first ran first and "Other" stayed out.
TEST(Notifications, DeliveredInOrderWithPayload) {
    host::NotificationCenter center;
    std::string log;
    QVariantMap seenInfo;
    const auto a = center.addObserver("N", [&](const host::Notification& n) {
        log += "a" + n.object.toString().toStdString() + " ";
        seenInfo = n.userInfo;
    });
    center.addObserver("N", [&](const host::Notification& n) { log += "b" + n.name.toStdString() + " "; });
    center.addObserver("Other", [&](const host::Notification&) { log += "other "; });
    center.post("N", "1", {{"kChannelNumber", 3}});
    EXPECT_EQ(log, "a1 bN ");  // all ran before post returned
    EXPECT_EQ(seenInfo.value("kChannelNumber").toInt(), 3);
    center.removeObserver(a);
    center.removeObserver(a);  // twice is harmless
    log.clear();
    center.post("N");
    EXPECT_EQ(log, "bN ");
    EXPECT_EQ(center.observerCount("N"), 1);
}

TEST(Notifications, HandlersMayChangeObserversWhileDelivering) {
    host::NotificationCenter center;
    std::string log;
    // The first handler captures this by reference, because the token it removes exists only once
    // the registration after it has returned.
    host::NotificationCenter::Token second = 0;
    center.addObserver("N", [&](const host::Notification&) {
        log += "first ";
        center.removeObserver(second);  // removed before its turn: not called
        // An observer added during a delivery gets its first call from the next post. The second
        // post adds one more, which stays silent in its turn, so "added " appears only once.
        center.addObserver("N", [&](const host::Notification&) { log += "added "; });
    });
    second = center.addObserver("N", [&](const host::Notification&) { log += "second "; });
    center.post("N");
    EXPECT_EQ(log, "first ");
    log.clear();
    center.post("N");
    EXPECT_EQ(log, "first added ");
}

TEST(Notifications, ContextObserversGoWithTheirContext) {
    host::NotificationCenter center;
    int calls = 0;
    auto* context = new QObject();
    // The token is not kept, so deleting the context is what takes this observer out. The count
    // must be 0 as soon as delete returns, as no event loop runs in between.
    center.addObserver("N", context, [&](const host::Notification&) { ++calls; });
    center.post("N");
    EXPECT_EQ(calls, 1);
    delete context;
    EXPECT_EQ(center.observerCount("N"), 0);
    center.post("N");
    EXPECT_EQ(calls, 1);
}

}  // namespace
