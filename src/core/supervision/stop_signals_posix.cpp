/*
 * Turns signals into bytes in a non-blocking pipe, so that the loop handles them outside the
 * handler. catch_signals makes the pipe before it installs on_signal, which writes to it; take and
 * wait read from it. The time of the first stop signal is kept for the life of the process and
 * decides when a later one calls the second-signal callback.
 */
#include "stop_signals.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace corvell::stop_signals {

namespace {

int g_pipe[2] = {-1, -1};
void (*g_on_second)() = nullptr;
std::atomic<std::int64_t> g_first_ms{-1};

std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Only async-signal-safe work here: the signal's number goes down the pipe to the loop.
void on_signal(int number) {
    const int saved = errno;
    if (number != SIGCHLD) {
        const std::int64_t now = monotonic_ms();
        std::int64_t first = -1;
        // The exchange succeeds only for the first signal; after that it loads the stored time
        // into first. With 5000 stored, a signal at 5400 is only queued, and one at 6000 also
        // calls g_on_second.
        if (!g_first_ms.compare_exchange_strong(first, now) &&
            now - first >= SECOND_SIGNAL_AFTER.count()) {
            g_on_second();
        }
    }
    const char byte = static_cast<char>(number);
    // A full pipe drops the byte instead of blocking the handler.
    [[maybe_unused]] const auto ignored = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool catch_signals(void (*on_second)(), bool wake_on_child_end) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    // Set before any handler is installed, since on_signal calls it unchecked.
    g_on_second = on_second;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }
    if (wake_on_child_end) {
        sigaction(SIGCHLD, &action, nullptr);
    }
    return true;
}

int read_end() {
    return g_pipe[0];
}

std::optional<int> take() {
    char number = 0;
    while (g_pipe[0] >= 0 && ::read(g_pipe[0], &number, 1) == 1) {
        // Child-end bytes are dropped here, having already woken the poll.
        if (number != SIGCHLD) {
            return int{number};
        }
    }
    return std::nullopt;
}

std::string description(int number) {
    return std::to_string(number) + " (" + strsignal(number) + ")";
}

std::optional<int> wait(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
        pollfd fd{g_pipe[0], POLLIN, 0};
        // The cast rounds down, so 0.4 ms left would poll for 0 and spin; adding one makes it 1
        // ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
        if (const auto number = take()) {
            return number;
        }
    }
    return std::nullopt;
}

}  // namespace corvell::stop_signals
