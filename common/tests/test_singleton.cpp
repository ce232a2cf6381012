/*
 * Checks that Singleton<T>::GetInstance builds T only on its first call and then returns that same
 * object, state included.
 */
#include "common/singleton.h"

#include <gtest/gtest.h>

namespace {
struct Counted {
    Counted() { ++built; }
    int value = 0;
    static inline int built = 0;
};
}  // namespace

TEST(Singleton, BuildsOneObjectOnFirstUse)
{
    EXPECT_EQ(Counted::built, 0);
    Counted& a = COMMON::Singleton<Counted>::GetInstance();
    a.value = 7;
    Counted& b = COMMON::Singleton<Counted>::GetInstance();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(b.value, 7);
    EXPECT_EQ(Counted::built, 1);
}
