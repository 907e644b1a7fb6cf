#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "update_lock.h"
#include "updater.h"

// The update worker: once per start, on a thread of its own, it looks for an update and tries
// it; while the watchdog is lost, a thread of its own hands the music to a new start of the
// program, which is watched. Both go the same way: this program steps aside, the other one
// comes up and this one closes, or it does not and this one comes back. Plain C++: what the
// window and the engine do for those steps comes in as hooks.
namespace corvell {

// The three update settings, as read at the start.
struct UpdateSettings {
    bool enabled = true;
    std::string url;
    bool auto_install = true;
};

class UpdateWorker {
public:
    // Called on the worker's threads; each runs what it touches on its own thread.
    struct Hooks {
        // The music pauses, then the window and the single-instance lock make way. False, with
        // nothing changed, when the music does not pause in time.
        std::function<bool()> step_aside;
        // Takes back what step_aside gave. False when another copy runs now: the program
        // closes then.
        std::function<bool()> come_back;
        // This program closes for the one that is up now, and its process ends soon after.
        std::function<void()> close_for_successor;
    };

    explicit UpdateWorker(Hooks hooks);
    ~UpdateWorker() { join(); }

    // Waits for both threads: the UI loop must have ended them, or still run for their hooks.
    void join();

    // Starts `look_once` on the worker's thread.
    void start(UpdateSettings settings);
    // Looks for an update once and, if told to, installs it and hands over to it. Runs on the
    // worker's thread (the tests' own thread too).
    void look_once(const UpdateSettings& settings);
    // UI thread, while the watchdog is lost: a new start of the program takes the music over,
    // and this one ends once it is up. Tried again every minute until it works.
    void take_over_unwatched();
    // UI thread: the program closes. A wait for a new version or a new start ends at once.
    void closing() { _closing = true; }
    // Whether neither thread has work left.
    bool done() const { return _update_done && !_successor_trying; }

private:
    // Tries the update `info` offers (`own_sha256`: this version's digest), waiting for the
    // new version to come up, this one silent and hidden meanwhile; if it does not, ends it
    // and plays on.
    void _install(const UpdateInfo& info, const std::string& own_sha256);
    // The successor's thread: starts the program again and hands the music over to it.
    void _hand_to_a_new_start();
    // step_aside, unless an update or a new start has the music already.
    bool _step_aside();
    void _come_back();

    Hooks _hooks;
    std::thread _update_thread;
    std::atomic<bool> _update_done{true};
    std::atomic<bool> _closing{false};
    std::atomic<bool> _stepped_aside{false};  // an update or a new start has the music
    std::optional<UpdateLock> _update_lock;   // held from the hand-over until the process ends
    std::thread _successor_thread;
    std::atomic<bool> _successor_trying{false};
    std::chrono::steady_clock::time_point _next_successor_try{};  // UI thread
};

}  // namespace corvell
