#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "watchdog_protocol.h"

// One bad track must never silence the shop, and a third-party decoder will always have one
// more bug. So the executable starts as a small watchdog (no window, no sound) that runs the
// player as its child, the same file, and watches it through a stream (watchdog_protocol.h):
// a heartbeat from its UI loop, and a record of what its decoders do (player_record.h). When the
// player crashes or hangs, the watchdog starts it again, with back-off, and leaves a file out
// only when the record shows that a decoder call on it failed. It gives up after RESTART_LIMIT
// restarts in RESTART_WINDOW without a track that finished, unless the player waited for a
// share that was away, which takes any number. Where no note can exist (a kill, a failure
// that runs no handler), the record's other evidence decides: a decoder call under way, and
// the memory the player took meanwhile. The watchdog is one thread; it knows nothing of
// windows, sound or updates.
namespace corvell::watchdog {

// A player that is silent this long is taken for hung and ended.
inline constexpr std::chrono::seconds HANG_LIMIT{10};
inline constexpr int RESTART_LIMIT = 5;
inline constexpr std::chrono::minutes RESTART_WINDOW{10};
// A decoder call that takes this much more memory is taken for a runaway on its file; a player
// that grew by RUNAWAY_PLAYER since it came up, for one that ran out of memory by itself.
inline constexpr std::uint64_t RUNAWAY_CALL = 256ull << 20;
inline constexpr std::uint64_t RUNAWAY_PLAYER = 1ull << 30;
// The wait before the n-th restart in a row (the last one repeats).
inline constexpr std::chrono::milliseconds RESTART_DELAYS[] = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)};

// How a player ended.
struct PlayerEnd {
    enum class Kind { normal, failed, hung };
    Kind kind = Kind::normal;
    // For a failure: "SIGSEGV", "exit status 3", ...; for a hang, what hung when it was not
    // the UI loop.
    std::string cause;
    bool stopping = false;  // a stop signal reached the watchdog before
    bool fault = false;     // the system's sign of a failure inside it (see ProcessEnd)
    bool killed = false;    // ended from outside with no moment to note anything

    // For the log: the cause, or how long a hung player was silent.
    std::string failure() const;
};

// Whom the player's record lays a failure to.
enum class Blame {
    file,          // a decoder call on one file crashed or spun: the file is left out
    surroundings,  // another process ended it, or its music files' storage did not answer
    program,       // nothing outside the program explains it
};

// What another part of the program adds to the watchdog, on its thread: it hears the player's
// news and has the first word when a player ended.
class Hooks {
public:
    virtual ~Hooks() = default;
    // The file to start players from; empty for this process's own executable. A version that
    // has put itself under the program's name starts them from there: its own file, the copy it
    // was tried from, is gone.
    virtual std::filesystem::path player_program() const = 0;
    // A player was started; `id` is its process id.
    virtual void player_started(long id) = 0;
    // After every look at the player's stream and record.
    virtual void news(const Heard& heard) = 0;
    // Before the restart policy: the watchdog's exit status to end with now, or nothing to
    // leave the decision to the policy. `blame` is for a failure (not a normal end, not one
    // after a stop signal).
    virtual std::optional<int> decide(const PlayerEnd& end, const Heard& heard, Blame blame) = 0;
};

// Runs the player as a child of this process until it ends normally, and answers the exit
// status for this process: 0, or 1 after giving up (or as `hooks` decide). SIGTERM, SIGINT and
// SIGHUP are passed on to the player, which closes as when its window is closed. Logs to the
// channel "watchdog"; the caller sets the log up.
int run(Hooks* hooks = nullptr);

}  // namespace corvell::watchdog
