#pragma once

#include <chrono>
#include <optional>
#include <string>

// SIGTERM (a logout, a shutdown, a service manager), SIGINT (Ctrl-C) and SIGHUP (the terminal
// went away) ask the program to end. Both of its processes, the watchdog and the player, catch
// them into a pipe and close the normal way from their loop. A second one a second or more after
// the first ends a close that hangs, at once. (A logout sends one to the player and one through
// the watchdog together: those count as one.) Windows sends a GUI program none of these: nothing
// is caught there, and nothing ever arrives.
namespace corvell::stop_signals {

inline constexpr std::chrono::milliseconds SECOND_SIGNAL_AFTER{1000};

// Catches the stop signals from here on. A second one, SECOND_SIGNAL_AFTER or more after the
// first, calls `on_second` inside the signal handler, so it must be async-signal-safe. With
// `wake_on_child_end`, SIGCHLD is caught too: it only wakes a wait on `read_end`. False when no
// pipe could be made. Call once, before other threads start.
bool catch_signals(void (*on_second)(), bool wake_on_child_end = false);

// The pipe's end to wait on for a signal (a descriptor); -1 where nothing is caught.
int read_end();

// The next stop signal caught and not yet taken, without waiting.
std::optional<int> take();

// "15 (Terminated)", for the log line that says why the program closes.
std::string description(int number);

// Waits up to `wait` for a stop signal, and takes it.
std::optional<int> wait(std::chrono::milliseconds wait);

}  // namespace corvell::stop_signals
