/*
 * Checks that a reference-counted singleton hands the same object to its users and destroys it
 * when the last reference is released, with a static count of live objects as the witness.
 */
#include "common/Singleton.h"

#include <gtest/gtest.h>

namespace {

struct Counted {
    static int alive;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(Singleton, CountsReferencesAndDeletesAtZero) {
    EXPECT_EQ(CSingleton<Counted>::GetInstance(), nullptr);
    Counted* a = CSingleton<Counted>::NewInstance();
    Counted* b = CSingleton<Counted>::NewInstance();
    EXPECT_EQ(a, b);
    EXPECT_EQ(Counted::alive, 1);
    // Two references were taken, so this release leaves one and the object must survive.
    CSingleton<Counted>::RemoveInstance();
    EXPECT_EQ(CSingleton<Counted>::GetInstance(), a);
    CSingleton<Counted>::RemoveInstance();
    EXPECT_EQ(CSingleton<Counted>::GetInstance(), nullptr);
    EXPECT_EQ(Counted::alive, 0);
    CSingleton<Counted>::RemoveInstance(); // not below zero
    EXPECT_EQ(CSingleton<Counted>::RefCountForTest(), 0);
}

} // namespace
