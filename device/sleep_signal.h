#pragma once
// Lets one thread sleep until a condition on shared atomics holds, while the
// threads that make it hold pay for a wake-up only when it really sleeps: a
// busy producer takes no lock and makes no system call.
//
// The rule that makes a lost wake-up impossible: a waker first publishes its
// change with a sequentially consistent store or read-modify-write and then
// calls Notify; the sleeper's condition reads with sequentially consistent
// loads. Either the sleeper's last look sees the change, or Notify sees the
// sleeper's flag and wakes it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// One sleeper per signal; any number of wakers.
class SleepSignal {
public:
    // Returns once ready() holds.
    template <typename Ready>
    void Wait(Ready ready)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_sleeping.store(true);
        m_wake.wait(lock, ready);
        m_sleeping.store(false);
    }

    // Returns once ready() holds or the time-out has passed; ready()'s value.
    template <typename Ready>
    bool WaitFor(Ready ready, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_sleeping.store(true);
        const bool result = m_wake.wait_for(lock, timeout, ready);
        m_sleeping.store(false);
        return result;
    }

    // Wakes the sleeper, if there is one, to look at its condition again.
    void Notify()
    {
        if (!m_sleeping.load())
            return;
        // Taken and dropped: a sleeper that raised its flag but has not yet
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
    std::atomic<bool> m_sleeping{false};
};
