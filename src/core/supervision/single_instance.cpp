/*
 * Polls try_lock every 100 ms to settle whether this process may go on. acquire gives up at the
 * first sight of another holder unless the handover mark is set, and then retries until its
 * deadline. take_back retries for as long as its caller allows. Both count an unusable lock as
 * success.
 */
#include "single_instance.h"

#include <chrono>
#include <string>
#include <thread>

#include "child_process.h"
#include "logging.h"

namespace corvell::single_instance {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("single_instance");
    return *logger;
}

// True once, for a new version started by an update. The mark is removed, so that programs
// this one starts do not inherit it.
bool handed_over() {
    return !take_variable(HANDOVER_VARIABLE).empty();
}

}  // namespace

bool take_back(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (try_lock() == Lock::held_elsewhere) {
        // Checked only after a failed try, so a wait of zero still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool acquire() {
    // Read before the loop because reading removes the mark: a second call would find none.
    const bool waiting = handed_over();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(HANDOVER_WAIT_SECONDS);
    for (;;) {
        if (try_lock() != Lock::held_elsewhere) {
            return true;
        }
        if (!waiting) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log().warn("The previous version did not end within {} seconds; not starting.",
                       HANDOVER_WAIT_SECONDS);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace corvell::single_instance
