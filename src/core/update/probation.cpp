#include "probation.h"

#include <exception>
#include <system_error>
#include <thread>

#include <spdlog/fmt/fmt.h>

#include "config_manager.h"
#include "failed_updates.h"
#include "file_text.h"
#include "logging.h"
#include "sha256.h"
#include "single_instance.h"
#include "update_lock.h"
#include "update_swap.h"
#include "version.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a start waits for an update's step under way in another process (a trial lasts up
// to 30 s, and its hand-over a few more).
constexpr std::chrono::seconds STEP_WAIT{45};
// Between two tries to put the previous version back under a name that could not be written.
constexpr std::chrono::seconds RESTORE_RETRY{60};

// The new version's watchdog speaks for it, on its channel.
spdlog::logger& log() {
    static const auto logger = get_logger("watchdog");
    return *logger;
}

void remove_quietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

bool same_update(const std::optional<UpdateState>& a, const UpdateState& b) {
    return a && a->new_sha256 == b.new_sha256 && a->old_sha256 == b.old_sha256 &&
           a->program == b.program;
}

}  // namespace

UpdateProbation::UpdateProbation() {
    if (!is_frozen()) {
        return;
    }
    try {
        const std::string own = path_text(current_exe().filename());
        state_ = read_update_state();
        if (!state_) {
            return;
        }
        if (own == state_->program + ".new") {
            // On trial: the old version holds the lock until this one has come up.
            trial_ = state_->phase == UpdateState::Phase::trying ||
                     state_->phase == UpdateState::Phase::placing;
            return;
        }
        // A step under way in another process (a trial, a version taking the name) is not one
        // that a cut left half done: it is waited for, and the state read again after it.
        step_lock_ = UpdateLock::take(STEP_WAIT);
        if (!step_lock_) {
            log().warn(
                "An update's step is still under way in another process; this start "
                "leaves it alone.");
            state_.reset();
            return;
        }
        state_ = read_update_state();
        if (state_) {
            resume(own);
        }
        step_lock_.reset();
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not resume the update to v{}: {}",
                    state_ ? loggable(state_->new_version) : "?", describe_failure(e));
    }
}

void UpdateProbation::resume(const std::string& own) {
    if (own == state_->program + ".old") {
        if (state_->phase == UpdateState::Phase::rolling_back) {
            restore_previous_version();
        }
    } else if (own == state_->program) {
        if (another_copy_runs()) {
            log().info(
                "Another copy of the program runs and goes on with the update to v{} ({}); "
                "this start leaves it alone.",
                loggable(state_->new_version), phase_name(state_->phase));
            state_.reset();
            return;
        }
        resume_under_the_name();
    }
}

// A copy that holds the single-instance lock lives the update (the old version on trial, the
// new one on probation): its state is no leftover of a cut. Between the old version's lock and
// the new one's, the update's lock (held until the old version ends) keeps this start waiting.
bool UpdateProbation::another_copy_runs() {
    switch (single_instance::try_lock()) {
        case single_instance::Lock::held_elsewhere:
            return true;
        case single_instance::Lock::taken:
            single_instance::release();  // this start's player takes it in its turn
            return false;
        case single_instance::Lock::unusable:
            return false;
    }
    return false;
}

// Only the previous version the update replaced is ever run or put back: a ".old" that is not
// (planted, or a state that was forged) is never started.
bool UpdateProbation::previous_version_whole() {
    const fs::path old = state_->file(".old");
    if (file_sha256(old) == state_->old_sha256) {
        return true;
    }
    log().error("[ERROR] {} is not the previous version v{} (its SHA-256 differs); it is not run.",
                loggable(path_text(old)), loggable(state_->old_version));
    return false;
}

void UpdateProbation::resume_under_the_name() {
    const UpdateState& state = *state_;
    const std::string digest = file_sha256(state.file());
    switch (state.phase) {
        case UpdateState::Phase::trying:
            undo_trial("it was cut short before the new version came up and took over");
            return;
        case UpdateState::Phase::placing:
            if (digest == state.new_sha256) {
                remove_quietly(state.file(".new"));
                start_probation();
            } else {
                undo_trial("it was cut short while the new version took the program's name");
            }
            return;
        case UpdateState::Phase::probation:
            if (digest == state.new_sha256 && fs::exists(state.file(".old"))) {
                start_probation();
            } else {
                remove_update_state();
                state_.reset();
            }
            return;
        case UpdateState::Phase::rolling_back:
            if (digest == state.old_sha256) {
                remember_failed(state.new_sha256, state.new_version);
                remove_quietly(state.file(".old"));
                remove_update_state();
                log().info("Version {} is back in place of v{}, which failed on probation.",
                           VERSION, loggable(state.new_version));
                state_.reset();
            } else if (previous_version_whole()) {
                log().warn("Version {} failed on probation; putting the previous version back.",
                           VERSION);
                start_detached(state.file(".old"), clean_child_env());
                end_at_start_ = 0;
            } else {
                keep_this_version();
                log().warn("Version {} stays: it is the only whole version here.", VERSION);
            }
            return;
    }
}

void UpdateProbation::undo_trial(std::string_view why) {
    const UpdateState state = *state_;
    state_.reset();
    remove_quietly(state.file(".new"));  // on Windows, a new version still running keeps it
    if (state.phase == UpdateState::Phase::placing) {
        remove_quietly(state.file(".old"));
    }
    remove_update_state();
    log().warn("The update to v{} was not finished ({}); v{} stays.", loggable(state.new_version),
               why, VERSION);
}

void UpdateProbation::start_probation() {
    if (!note(UpdateState::Phase::probation)) {
        return;
    }
    probation_ = true;
    log().info(
        "Version {} is on probation: the previous version stays in {} until this one has "
        "played for {} minutes or is closed normally.",
        VERSION, loggable(path_text(state_->file(".old"))), PROBATION_PLAY.count() / 60.0);
}

bool UpdateProbation::note(UpdateState::Phase phase) {
    UpdateState next = *state_;
    next.phase = phase;
    try {
        write_update_state(next);
        state_ = next;
        return true;
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not note the update's state ({}): {}", phase_name(phase),
                    describe_failure(e));
        return false;
    }
}

void UpdateProbation::player_started(long id) {
    hand_over_.player_started(id);
}

void UpdateProbation::news(const watchdog::Heard& heard) {
    hand_over_.news(heard);
    if (restoring_ && Clock::now() >= next_restore_) {
        next_restore_ = Clock::now() + RESTORE_RETRY;
        if (const auto lock = UpdateLock::take(); lock && try_to_restore()) {
            log().info("Put v{} back in place of v{}, which failed on probation.", VERSION,
                       loggable(state_->new_version));
            finish_restore();
        }
    }
    if (trial_ && heard.running() && place()) {
        trial_ = false;
    }
    if (probation_ && heard.played_until(watchdog::Heard::Clock::now()) >= PROBATION_PLAY) {
        pass(fmt::format("it has played for {} minutes", PROBATION_PLAY.count() / 60.0));
    }
}

// Tried at each look until it works: the step's lock and, on Windows, the rename wait for the
// old version to end. The copy is made once; only the rename is tried again.
bool UpdateProbation::place() {
    const fs::path exe = state_->file();
    const fs::path old = state_->file(".old");
    const auto now = Clock::now();
    if (!placing_since_) {
        placing_since_ = now;
    }
    const bool late = now - *placing_since_ >= PLACING_LIMIT;
    if (!step_lock_ && !(step_lock_ = UpdateLock::take())) {
        if (late) {
            log().error(
                "[ERROR] Version {} could not take the program's name: another process "
                "holds the update's lock.",
                VERSION);
            trial_ = false;
        }
        return false;
    }
    if (staged_.empty()) {
        // The old version may have undone the trial meanwhile (started again, it found it cut).
        if (!same_update(read_update_state(), *state_) || !note(UpdateState::Phase::placing)) {
            log().warn(
                "Version {} came up, but its update was undone; it does not take the "
                "program's name.",
                VERSION);
            stop_placing();
            return false;
        }
        try {
            keep_copy(exe, old);
            staged_ = stage_copy(state_->file(".new"), exe);
        } catch (const std::exception& e) {
            log().error("[ERROR] Version {} could not take the program's name {}: {}", VERSION,
                        loggable(path_text(exe)), describe_failure(e));
            stop_placing();
            return false;
        }
    }
    try {
        replace_file(staged_, exe);
    } catch (const std::exception& e) {
        if (RUNNING_PROGRAM_IS_HELD && !late) {
            return false;  // the old version has not ended yet
        }
        log().error("[ERROR] Version {} could not take the program's name {}: {}", VERSION,
                    loggable(path_text(exe)), describe_failure(e));
        stop_placing();
        return false;
    }
    staged_.clear();
    remove_quietly(state_->file(".new"));  // on Windows it stays while this version runs
    placed_under_ = exe;
    log().info("Version {} has come up and now runs as {}.", VERSION, loggable(path_text(exe)));
    start_probation();
    step_lock_.reset();
    return true;
}

void UpdateProbation::stop_placing() {
    if (!staged_.empty()) {
        remove_quietly(staged_);
        staged_.clear();
    }
    trial_ = false;
    step_lock_.reset();
}

std::optional<int> UpdateProbation::decide(const watchdog::PlayerEnd& end,
                                           const watchdog::Heard& heard, watchdog::Blame blame) {
    if (end.kind == watchdog::PlayerEnd::Kind::normal || end.stopping) {
        if (end.kind == watchdog::PlayerEnd::Kind::normal && heard.closing()) {
            pass("it was closed normally");
        }
        return std::nullopt;
    }
    if (heard.closing()) {
        return std::nullopt;
    }
    if (hand_over_.pending() && blame != watchdog::Blame::file) {
        log().error(
            "[ERROR] Version {} stopped before it was up ({}); the previous version "
            "takes over again.",
            VERSION, end.failure());
        return 1;
    }
    if (!probation_ && !trial_) {
        return std::nullopt;
    }
    if (blame != watchdog::Blame::program) {
        log().info("Version {} stays: {}.", VERSION,
                   blame == watchdog::Blame::file ? "a file was to blame"
                                                  : "the failure came from outside");
        return std::nullopt;
    }
    if (!probation_) {
        return std::nullopt;  // up, not yet in place: its watchdog starts it again
    }
    return roll_back(end.failure()) ? std::optional(1) : std::nullopt;
}

void UpdateProbation::pass(std::string_view why) {
    if (!probation_) {
        return;
    }
    probation_ = false;
    const fs::path old = state_->file(".old");
    std::error_code ec;
    fs::remove(old, ec);
    remove_quietly(state_->file(".new"));
    remove_update_state();
    if (ec) {
        log().warn(
            "Version {} has proven itself ({}), but the previous version file {} could not be "
            "removed: {}",
            VERSION, why, loggable(path_text(old)), ec.message());
        return;
    }
    log().info("Version {} has proven itself ({}); removed the previous version file {}.", VERSION,
               why, loggable(path_text(old)));
}

bool UpdateProbation::roll_back(const std::string& what) {
    if (!previous_version_whole()) {
        log().error(
            "[ERROR] Version {} failed on probation ({}), but stays: it is the only whole "
            "version here.",
            VERSION, what);
        keep_this_version();
        return false;
    }
    // Held until this process ends: the previous version's start waits for it.
    step_lock_ = UpdateLock::take(STEP_WAIT);
    if (!note(UpdateState::Phase::rolling_back)) {
        step_lock_.reset();
        return false;  // it stays on probation, and the watchdog starts it again
    }
    try {
        start_detached(state_->file(".old"), clean_child_env());
    } catch (const std::exception& e) {
        log().error(
            "[ERROR] Version {} failed on probation ({}), and the previous version could not "
            "be started: {}",
            VERSION, what, describe_failure(e));
        note(UpdateState::Phase::probation);
        step_lock_.reset();
        return false;
    }
    probation_ = false;
    log().error(
        "[ERROR] Version {} failed on probation ({}); the previous version v{} takes its place "
        "again. This version will not be installed again.",
        VERSION, what, loggable(state_->old_version));
    return true;
}

// The previous version kept is not whole: the update ends with this version, which failed and
// is remembered so, under the name.
void UpdateProbation::keep_this_version() {
    remember_failed(state_->new_sha256, state_->new_version);
    remove_quietly(state_->file(".old"));
    remove_update_state();
    state_.reset();
    probation_ = false;
}

// In the previous version, started from ".old" by a version that failed on probation: it puts
// itself back under the program's name and starts from there. Where the name cannot be written
// (a full disk, a folder made read-only), it plays from ".old" meanwhile, and tries again.
void UpdateProbation::restore_previous_version() {
    if (!previous_version_whole()) {
        return;  // this file is not what the update kept: it plays, and puts nothing back
    }
    const auto deadline = Clock::now() + PLACING_LIMIT;
    while (!try_to_restore()) {
        if (!RUNNING_PROGRAM_IS_HELD || Clock::now() >= deadline) {
            restoring_ = true;
            next_restore_ = Clock::now() + RESTORE_RETRY;
            log().error(
                "[ERROR] Could not put v{} back under the program's name ({}); it plays from {} "
                "meanwhile and tries again every {} s.",
                VERSION, restore_failure_, loggable(path_text(state_->file(".old"))),
                RESTORE_RETRY.count());
            return;
        }
        std::this_thread::sleep_for(200ms);  // on Windows the failed version still runs
    }
    log().info("Put v{} back in place of v{}, which failed on probation; starting it.", VERSION,
               loggable(state_->new_version));
    finish_restore();
    start_detached(placed_under_, clean_child_env());
    end_at_start_ = 0;
}

// As in placing: the copy is made once; only the rename is tried again.
bool UpdateProbation::try_to_restore() {
    try {
        if (staged_.empty()) {
            staged_ = stage_copy(state_->file(".old"), state_->file());
        }
        replace_file(staged_, state_->file());
        staged_.clear();
        return true;
    } catch (const std::exception& e) {
        restore_failure_ = describe_failure(e);
        return false;
    }
}

// The previous version is under the name again: the failed one is remembered, and the update is
// over. This process's own file, ".old", goes at the next start (on Windows it cannot before).
void UpdateProbation::finish_restore() {
    const UpdateState state = *state_;
    remember_failed(state.new_sha256, state.new_version);
    remove_update_state();
    remove_quietly(state.file(".old"));
    placed_under_ = state.file();
    state_.reset();
    restoring_ = false;
    step_lock_.reset();
}

}  // namespace corvell
