#pragma once
// Lets one thread sleep until a condition on shared atomics holds, while the
// threads that make it hold pay for a wake-up only when it really sleeps: a
// busy producer takes no lock and makes no system call.
//
// The rule that makes a lost wake-up impossible: a waker first publishes its
// change with a sequentially consistent store or read-modify-write and then
// calls Notify; the sleeper's condition reads with sequentially consistent
// loads. Either a sleeper's last look sees the change, or Notify sees the
// sleeper counted and wakes it. The count, not a flag: with two sleepers the
// one that wakes first must not make Notify pass over the other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Any number of sleepers, each with its own condition; any number of wakers.
class SleepSignal {
public:
    // Returns once ready() holds.
    template <typename Ready>
    void Wait(Ready ready)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_sleepers.fetch_add(1);
        m_wake.wait(lock, ready);
        m_sleepers.fetch_sub(1);
    }

    // Returns once ready() holds or the time-out has passed; ready()'s value.
    template <typename Ready>
    bool WaitFor(Ready ready, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_sleepers.fetch_add(1);
        const bool result = m_wake.wait_for(lock, timeout, ready);
        m_sleepers.fetch_sub(1);
        return result;
    }

    // Wakes the sleepers, if there are any, to look at their conditions again.
    void Notify()
    {
        if (m_sleepers.load() == 0)
            return;
        // Taken and dropped: a sleeper that counted itself but has not yet
        // reached the wait still holds the lock, so the notification cannot
        // fall between its last look and its sleep.
        {
            std::lock_guard<std::mutex> lock(m_lock);
        }
        m_wake.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::atomic<int> m_sleepers{0};
};
