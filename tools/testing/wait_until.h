#pragma once
// A test waits for a state that another thread or process moves: it asks
// again every `poll` until the state holds (true) or the time is up (false),
// rather than sleeping a guessed while and then looking once.

#include <chrono>
#include <thread>
#include <utility>

namespace ecg_test {

template <typename Pred>
bool WaitUntil(Pred&& holds, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace ecg_test
