#pragma once

#include <chrono>
#include <string_view>

// One running copy of the program per user. The lock is an object the operating system
// releases when the process ends, however it ends, so a crashed copy never blocks a start.
namespace corvell::single_instance {

inline constexpr std::string_view NAME = "CorvellMediaPlayer";

// Set (to the old process's id) in the environment of a new version that an update starts
// while the old one still holds the lock: its `acquire` then waits for the lock, up to
// HANDOVER_WAIT, instead of taking itself for a second copy.
inline constexpr const char* HANDOVER_VARIABLE = "CORVELL_HANDOVER_FROM";
inline constexpr int HANDOVER_WAIT_SECONDS = 15;

// True: this process may run (it now holds the lock until it ends, or no lock can be used
// here). False: another running copy holds it. Call once, on the main thread.
bool acquire();

// Lets the lock go while this process goes on: an update's new version takes it and shows that
// it runs before this one ends.
void release();

// Takes the lock again after release, waiting up to `wait` for a copy that is ending. False
// when another copy holds it still.
bool take_back(std::chrono::milliseconds wait);

// ---- each system's lock (single_instance_posix.cpp, single_instance_windows.cpp)

enum class Lock {
    taken,           // this process holds it now
    held_elsewhere,  // another running copy holds it
    unusable,        // no lock can be used here: the program runs anyway
};

// One try, without waiting.
Lock try_lock();

}  // namespace corvell::single_instance
