// The signal that the link-lost handler and the read thread may both sleep
// on at once: waking one of them never leaves the other deaf.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "device/sleep_signal.h"

namespace {

TEST(SleepSignal, EachOfTwoSleepersWakesForItsOwnCondition)
{
    SleepSignal signal;
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    // A sleeper's first look happens under the signal's lock after it has
    // counted itself: from then on every Notify reaches it.
    std::atomic<bool> firstLooked{false};
    std::atomic<bool> secondLooked{false};
    bool firstWoke = false;
    std::promise<void> secondWoke;
    std::future<void> secondAwake = secondWoke.get_future();
    // A lost wake-up shows as the second sleeper still asleep long after its
    // Notify; its own time-out, longer still, only frees the thread then.
    constexpr auto kPatience = std::chrono::minutes(1);
    std::thread one([&] {
        firstWoke = signal.WaitFor(
            [&] {
                firstLooked.store(true);
                return first.load();
            },
            kPatience);
    });
    std::thread two([&] {
        signal.WaitFor(
            [&] {
                secondLooked.store(true);
                return second.load();
            },
            2 * kPatience);
        secondWoke.set_value();
    });
    while (!firstLooked.load() || !secondLooked.load())
        std::this_thread::yield();

    first.store(true);
    signal.Notify();
    one.join();
    EXPECT_TRUE(firstWoke);

    // The second still sleeps; the first one's leaving must not hide it.
    second.store(true);
    signal.Notify();
    EXPECT_EQ(secondAwake.wait_for(kPatience), std::future_status::ready);
    two.join();
}

}  // namespace
