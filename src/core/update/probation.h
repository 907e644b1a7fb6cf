#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hand_over.h"
#include "update_lock.h"
#include "update_state.h"
#include "watchdog.h"

// What an update adds to the watchdog, on the watchdog's thread. At start it finishes or undoes
// the step of an update that a cut (a kill, a logout, a power cut) left half done. A new version
// on trial reports to the old one once it has come up (hand_over.h) and only then puts itself
// under the program's name, keeping the old version as ".old". It is then on probation: it
// stays once it has played for PROBATION_PLAY or was closed normally; if it fails before in a
// way no file explains, the previous version goes back under the name and starts.
namespace corvell {

// How long a new version plays before it has proven itself: 10 minutes, set with the run (a
// test build shortens it).
extern const std::chrono::seconds PROBATION_PLAY;
// How long a new version that has come up tries to take the program's name: on Windows the
// old version must have ended first, which takes a few seconds.
inline constexpr std::chrono::seconds PLACING_LIMIT{60};

class UpdateProbation final : public watchdog::Hooks {
public:
    // Takes the hand-over's report stream out of the environment and resumes a cut update:
    // construct it before the watchdog reads its environment, once the log is set up.
    UpdateProbation();

    // Set when this process is not to run a player: it put the previous version back, or
    // started the process that does; the watchdog's exit status.
    std::optional<int> end_at_start() const { return _end_at_start; }

    std::filesystem::path player_program() const override { return _placed_under; }
    void player_started(long id) override;
    void news(const watchdog::Heard& heard) override;
    std::optional<int> decide(const watchdog::PlayerEnd& end, const watchdog::Heard& heard,
                              watchdog::Blame blame) override;

private:
    // What a start does for each phase; `own` is this process's file name.
    void resume(const std::string& own);
    void resume_under_the_name();
    static bool another_copy_runs();
    void undo_trial(std::string_view why);
    void start_probation();
    // The new version, up, takes the name; false while it cannot yet (Windows: the old one
    // still runs).
    bool place();
    void pass(std::string_view why);
    // Marks the rollback and starts the previous version from its side name to finish it; true
    // once started (this watchdog then ends).
    bool roll_back(const std::string& what);
    void keep_this_version();
    bool previous_version_whole();
    void restore_previous_version();
    bool try_to_restore();
    void finish_restore();
    void stop_placing();
    // Writes the state; false (logged) when it cannot be written.
    bool note(UpdateState::Phase phase);

    HandOver _hand_over;
    std::optional<UpdateState> _state;
    bool _trial = false;      // this is the new version, started from "<program>.new"
    bool _probation = false;  // this is the new version under the name, on probation
    std::optional<std::chrono::steady_clock::time_point> _placing_since;
    std::filesystem::path _staged;        // the copy that takes the name (placing, or a restore)
    std::filesystem::path _placed_under;  // the name this version put itself under, once it has
    std::optional<UpdateLock> _step_lock;
    bool _restoring = false;  // the previous version plays from ".old": its name waits
    std::chrono::steady_clock::time_point _next_restore{};
    std::string _restore_failure;
    std::optional<int> _end_at_start;
};

}  // namespace corvell
