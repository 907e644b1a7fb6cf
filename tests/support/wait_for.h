#pragma once

// Waiting on a condition, never on a fixed sleep.

#include <chrono>
#include <thread>

namespace corvell::test {

// Waits, looking every 20 ms, until `condition` holds; false after `limit`.
template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace corvell::test
