#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// One bad track must never silence the shop, and a third-party decoder will always have one
// more bug. So the executable starts as a small watchdog (no window, no sound) that runs the
// player as its child, the same file, and watches it through a pipe: which file the player is
// opening or playing, and a heartbeat from its UI loop. When the player crashes or hangs, the
// watchdog starts it again without the file that brought it down, with back-off, and gives up
// after RESTART_LIMIT restarts in RESTART_WINDOW without a track that finished.
//
// The player's side is a set of functions that do nothing unless this process was started by
// a watchdog; they may be called from any thread.
namespace corvell::watchdog {

// In the player's environment: the pipe it reports on (a descriptor, or a handle on Windows).
inline constexpr const char* LINK_VARIABLE = "CORVELL_WATCHDOG_LINK";
// In a restarted player's environment: what the one before it left behind (see RestartNotes).
inline constexpr const char* NOTES_VARIABLE = "CORVELL_WATCHDOG_NOTES";

// A player that is silent this long is taken for hung and ended.
inline constexpr std::chrono::seconds HANG_LIMIT{10};
inline constexpr int RESTART_LIMIT = 5;
inline constexpr std::chrono::minutes RESTART_WINDOW{10};
// The wait before the n-th restart in a row (the last one repeats).
inline constexpr std::chrono::milliseconds RESTART_DELAYS[] = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)};
// How often the player's UI loop beats.
inline constexpr std::chrono::seconds BEAT_INTERVAL{1};
// A version an update installed keeps the previous one beside it until it has played this long
// (or was closed normally); a failure before that puts the previous one back.
inline constexpr std::chrono::minutes PROBATION_PLAY{10};

// ---- the watchdog

// Whether this process is a player started by a watchdog (else it is to become one).
bool is_player();

// Runs the player as a child of this process until it ends normally, and answers the exit
// status for this process: 0, or 1 after giving up. SIGTERM, SIGINT and SIGHUP are passed on
// to the player, which closes as when its window is closed.
int run();

// ---- the player

// What a watchdog hands to a player it started again after a failure.
struct RestartNotes {
    bool restarted = false;
    std::vector<std::string> bad;  // files that brought a player down, never to be played
    std::string resume_after;      // the music goes on after this file; empty: it was silent
};

// Takes the pipe and the notes out of the environment (so that nothing this process starts
// inherits them). Call once, first thing in the player, before other threads start.
void connect();
const RestartNotes& restart_notes();

void beat();                           // the UI loop runs
void opening(std::string_view path);   // a decoder is about to read this file
void opened();                         // ... and is done with it
void sounding(std::string_view path);  // this file plays now
void silent();                         // nothing plays
void finished();                       // a track ended by itself
void closing();                        // a normal end has begun
void running();                        // the lock is held and the window shown

// ---- the protocol, one line per message; shared with the tests

// Paths travel with '%' and control characters as %XX, so any name fits on one line.
std::string encode(std::string_view text);
std::string decode(std::string_view text);

std::string format_notes(const RestartNotes& notes);
RestartNotes parse_notes(std::string_view text);

}  // namespace corvell::watchdog
