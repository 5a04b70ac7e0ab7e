/*
 * Exercises CVelkStack, a list of void* elements reached from both ends and by index. Elements are
 * small integers cast to pointers and are not dereferenced, so no test allocates or frees one.
 * Most checks compare a snapshot of the list with the expected order after a few changes.
 * Ownership is observed through a release callback that appends to a global list, which has to be
 * cleared before a new count starts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/VelkStack.h"

namespace {

void* E(intptr_t v) { return reinterpret_cast<void*>(v); }

// Walks from the front through at() up to GetSize(), so a wrong count or a broken link both show
// in the result.
std::vector<intptr_t> contents(const CVelkStack& s) {
    std::vector<intptr_t> out;
    for (int i = 0; i < s.GetSize(); ++i) out.push_back(reinterpret_cast<intptr_t>(s.at(i)));
    return out;
}

std::vector<void*> g_released;
void recordRelease(void* e) { g_released.push_back(e); }

TEST(VelkStack, QueueOrderAndPushFront) {
    CVelkStack s;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.front(), nullptr);
    s.push_back(E(1));
    s.push_back(E(2));
    s.push_front(E(0));
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{0, 1, 2}));
    EXPECT_EQ(s.pop_front(), E(0));
    EXPECT_EQ(s.pop_front(), E(1));
    EXPECT_EQ(s.pop_front(), E(2));
    EXPECT_EQ(s.pop_front(), nullptr);
    // push_front on an empty list makes the new node the tail too.
    s.push_front(E(7));
    s.push_back(E(8));
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{7, 8}));
}

TEST(VelkStack, IndexedOperationsOutOfRangeChangeNothing) {
    CVelkStack s;
    s.push_back(E(1));
    s.push_back(E(2));
    void* old = E(99);
    // Index 2 equals the size: insert refuses it here, although an empty list takes any of these
    // positions by appending.
    for (int idx : {-1, 2, 5}) {
        EXPECT_EQ(s.at(idx), nullptr) << idx;
        EXPECT_EQ(s.set(idx, E(5), &old), 0) << idx;
        EXPECT_EQ(s.replace(idx, E(5)), 0) << idx;
        EXPECT_EQ(s.erase(idx), nullptr) << idx;
        EXPECT_EQ(s.insert(idx, E(5)), 0) << idx;
    }
    EXPECT_EQ(old, E(99));
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{1, 2}));
}

TEST(VelkStack, SetInsertFind) {
    CVelkStack s;
    EXPECT_EQ(s.insert(3, E(10)), 1);  // empty list: appends
    s.push_back(E(30));
    EXPECT_EQ(s.insert(1, E(20)), 1);
    EXPECT_EQ(s.insert(0, E(5)), 1);
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{5, 10, 20, 30}));
    void* old = nullptr;
    EXPECT_EQ(s.set(2, E(21), &old), 1);
    EXPECT_EQ(old, E(20));

    void* found = E(1);
    EXPECT_EQ(s.find(E(30), &found), 3);
    EXPECT_EQ(found, E(30));
    EXPECT_EQ(s.find(E(31), &found), -1);
    EXPECT_EQ(found, nullptr);
    // A comparator reports a match with 0: 25 / 10 and 21 / 10 are both 2. The element handed back
    // is the stored 21, not the 25 searched for.
    auto byTens = [](void* value, void* element) {
        return static_cast<int>(reinterpret_cast<intptr_t>(value) / 10 - reinterpret_cast<intptr_t>(element) / 10);
    };
    EXPECT_EQ(s.find(E(25), &found, byTens), 2);
    EXPECT_EQ(found, E(21));
}

TEST(VelkStack, EraseOfLastMovesTailBack) {
    CVelkStack s;
    s.push_back(E(1));
    s.push_back(E(2));
    s.push_back(E(3));
    EXPECT_EQ(s.erase(2), E(3));
    // If erase left the tail on the removed node, this element would be linked behind it and be
    // lost.
    s.push_back(E(4));
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{1, 2, 4}));
    EXPECT_EQ(s.erase(0), E(1));
    EXPECT_EQ(s.erase(1), E(4));
    EXPECT_EQ(s.erase(0), E(2));
    s.push_back(E(5));
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{5}));
}

TEST(VelkStack, Reverse) {
    CVelkStack s;
    s.reverse();
    EXPECT_TRUE(s.empty());
    s.push_back(E(1));
    s.reverse();
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{1}));
    s.push_back(E(2));
    s.push_back(E(3));
    s.reverse();
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{3, 2, 1}));
    s.push_back(E(0));  // tail is right after reversing
    s.push_front(E(4));
    EXPECT_EQ(contents(s), (std::vector<intptr_t>{4, 3, 2, 1, 0}));
}

TEST(VelkStack, OwningListReleasesThroughCallback) {
    g_released.clear();
    {
        CVelkStack s(true, recordRelease);
        s.push_back(E(1));
        s.push_back(E(2));
        s.push_back(E(3));
        s.replace(0, E(10));
        s.erase(1);
        // replace releases the old element 1 and erase releases 2; the destructor then releases
        // what is left from the front, 10 before 3.
        EXPECT_EQ(g_released, (std::vector<void*>{E(1), E(2)}));
    }
    EXPECT_EQ(g_released, (std::vector<void*>{E(1), E(2), E(10), E(3)}));

    g_released.clear();
    {
        // Without ownership the callback stays unused, though one is given.
        CVelkStack s(false, recordRelease);
        s.push_back(E(1));
        s.replace(0, E(2));
        s.clear();
    }
    EXPECT_TRUE(g_released.empty());
}

}  // namespace
