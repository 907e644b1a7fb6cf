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
        _state = read_update_state();
        if (!_state) {
            return;
        }
        if (own == _state->program + ".new") {
            // On trial: the old version holds the lock until this one has come up.
            _trial = _state->phase == UpdateState::Phase::trying ||
                     _state->phase == UpdateState::Phase::placing;
            return;
        }
        // A step under way in another process (a trial, a version taking the name) is not one
        // that a cut left half done: it is waited for, and the state read again after it.
        _step_lock = UpdateLock::take(STEP_WAIT);
        if (!_step_lock) {
            log().warn(
                "An update's step is still under way in another process; this start "
                "leaves it alone.");
            _state.reset();
            return;
        }
        _state = read_update_state();
        if (_state) {
            resume(own);
        }
        _step_lock.reset();
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not resume the update to v{}: {}",
                    _state ? loggable(_state->new_version) : "?", describe_failure(e));
    }
}

void UpdateProbation::resume(const std::string& own) {
    if (own == _state->program + ".old") {
        if (_state->phase == UpdateState::Phase::rolling_back) {
            restore_previous_version();
        }
    } else if (own == _state->program) {
        if (another_copy_runs()) {
            log().info(
                "Another copy of the program runs and goes on with the update to v{} ({}); "
                "this start leaves it alone.",
                loggable(_state->new_version), phase_name(_state->phase));
            _state.reset();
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
    const fs::path old = _state->file(".old");
    if (file_sha256(old) == _state->old_sha256) {
        return true;
    }
    log().error("[ERROR] {} is not the previous version v{} (its SHA-256 differs); it is not run.",
                loggable(path_text(old)), loggable(_state->old_version));
    return false;
}

void UpdateProbation::resume_under_the_name() {
    const UpdateState& state = *_state;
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
                _state.reset();
            }
            return;
        case UpdateState::Phase::rolling_back:
            if (digest == state.old_sha256) {
                remember_failed(state.new_sha256, state.new_version);
                remove_quietly(state.file(".old"));
                remove_update_state();
                log().info("Version {} is back in place of v{}, which failed on probation.",
                           VERSION, loggable(state.new_version));
                _state.reset();
            } else if (previous_version_whole()) {
                log().warn("Version {} failed on probation; putting the previous version back.",
                           VERSION);
                start_detached(state.file(".old"), clean_child_env());
                _end_at_start = 0;
            } else {
                keep_this_version();
                log().warn("Version {} stays: it is the only whole version here.", VERSION);
            }
            return;
    }
}

void UpdateProbation::undo_trial(std::string_view why) {
    const UpdateState state = *_state;
    _state.reset();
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
    _probation = true;
    log().info(
        "Version {} is on probation: the previous version stays in {} until this one has "
        "played for {} minutes or is closed normally.",
        VERSION, loggable(path_text(_state->file(".old"))), PROBATION_PLAY.count() / 60.0);
}

bool UpdateProbation::note(UpdateState::Phase phase) {
    UpdateState next = *_state;
    next.phase = phase;
    try {
        write_update_state(next);
        _state = next;
        return true;
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not note the update's state ({}): {}", phase_name(phase),
                    describe_failure(e));
        return false;
    }
}

void UpdateProbation::player_started(long id) {
    _hand_over.player_started(id);
}

void UpdateProbation::news(const watchdog::Heard& heard) {
    _hand_over.news(heard);
    if (_restoring && Clock::now() >= _next_restore) {
        _next_restore = Clock::now() + RESTORE_RETRY;
        if (const auto lock = UpdateLock::take(); lock && try_to_restore()) {
            log().info("Put v{} back in place of v{}, which failed on probation.", VERSION,
                       loggable(_state->new_version));
            finish_restore();
        }
    }
    if (_trial && heard.running() && place()) {
        _trial = false;
    }
    if (_probation && heard.played_until(watchdog::Heard::Clock::now()) >= PROBATION_PLAY) {
        pass(fmt::format("it has played for {} minutes", PROBATION_PLAY.count() / 60.0));
    }
}

// Tried at each look until it works: the step's lock and, on Windows, the rename wait for the
// old version to end. The copy is made once; only the rename is tried again.
bool UpdateProbation::place() {
    const fs::path exe = _state->file();
    const fs::path old = _state->file(".old");
    const auto now = Clock::now();
    if (!_placing_since) {
        _placing_since = now;
    }
    const bool late = now - *_placing_since >= PLACING_LIMIT;
    if (!_step_lock && !(_step_lock = UpdateLock::take())) {
        if (late) {
            log().error(
                "[ERROR] Version {} could not take the program's name: another process "
                "holds the update's lock.",
                VERSION);
            _trial = false;
        }
        return false;
    }
    if (_staged.empty()) {
        // The old version may have undone the trial meanwhile (started again, it found it cut).
        if (!same_update(read_update_state(), *_state) || !note(UpdateState::Phase::placing)) {
            log().warn(
                "Version {} came up, but its update was undone; it does not take the "
                "program's name.",
                VERSION);
            stop_placing();
            return false;
        }
        try {
            keep_copy(exe, old);
            _staged = stage_copy(_state->file(".new"), exe);
        } catch (const std::exception& e) {
            log().error("[ERROR] Version {} could not take the program's name {}: {}", VERSION,
                        loggable(path_text(exe)), describe_failure(e));
            stop_placing();
            return false;
        }
    }
    try {
        replace_file(_staged, exe);
    } catch (const std::exception& e) {
        if (RUNNING_PROGRAM_IS_HELD && !late) {
            return false;  // the old version has not ended yet
        }
        log().error("[ERROR] Version {} could not take the program's name {}: {}", VERSION,
                    loggable(path_text(exe)), describe_failure(e));
        stop_placing();
        return false;
    }
    _staged.clear();
    remove_quietly(_state->file(".new"));  // on Windows it stays while this version runs
    _placed_under = exe;
    log().info("Version {} has come up and now runs as {}.", VERSION, loggable(path_text(exe)));
    start_probation();
    _step_lock.reset();
    return true;
}

void UpdateProbation::stop_placing() {
    if (!_staged.empty()) {
        remove_quietly(_staged);
        _staged.clear();
    }
    _trial = false;
    _step_lock.reset();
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
    if (_hand_over.pending() && blame != watchdog::Blame::file) {
        log().error(
            "[ERROR] Version {} stopped before it was up ({}); the previous version "
            "takes over again.",
            VERSION, end.failure());
        return 1;
    }
    if (!_probation && !_trial) {
        return std::nullopt;
    }
    if (blame != watchdog::Blame::program) {
        log().info("Version {} stays: {}.", VERSION,
                   blame == watchdog::Blame::file ? "a file was to blame"
                                                  : "the failure came from outside");
        return std::nullopt;
    }
    if (!_probation) {
        return std::nullopt;  // up, not yet in place: its watchdog starts it again
    }
    return roll_back(end.failure()) ? std::optional(1) : std::nullopt;
}

void UpdateProbation::pass(std::string_view why) {
    if (!_probation) {
        return;
    }
    _probation = false;
    const fs::path old = _state->file(".old");
    std::error_code ec;
    fs::remove(old, ec);
    remove_quietly(_state->file(".new"));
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
    _step_lock = UpdateLock::take(STEP_WAIT);
    if (!note(UpdateState::Phase::rolling_back)) {
        _step_lock.reset();
        return false;  // it stays on probation, and the watchdog starts it again
    }
    try {
        start_detached(_state->file(".old"), clean_child_env());
    } catch (const std::exception& e) {
        log().error(
            "[ERROR] Version {} failed on probation ({}), and the previous version could not "
            "be started: {}",
            VERSION, what, describe_failure(e));
        note(UpdateState::Phase::probation);
        _step_lock.reset();
        return false;
    }
    _probation = false;
    log().error(
        "[ERROR] Version {} failed on probation ({}); the previous version v{} takes its place "
        "again. This version will not be installed again.",
        VERSION, what, loggable(_state->old_version));
    return true;
}

// The previous version kept is not whole: the update ends with this version, which failed and
// is remembered so, under the name.
void UpdateProbation::keep_this_version() {
    remember_failed(_state->new_sha256, _state->new_version);
    remove_quietly(_state->file(".old"));
    remove_update_state();
    _state.reset();
    _probation = false;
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
            _restoring = true;
            _next_restore = Clock::now() + RESTORE_RETRY;
            log().error(
                "[ERROR] Could not put v{} back under the program's name ({}); it plays from {} "
                "meanwhile and tries again every {} s.",
                VERSION, _restore_failure, loggable(path_text(_state->file(".old"))),
                RESTORE_RETRY.count());
            return;
        }
        std::this_thread::sleep_for(200ms);  // on Windows the failed version still runs
    }
    log().info("Put v{} back in place of v{}, which failed on probation; starting it.", VERSION,
               loggable(_state->new_version));
    finish_restore();
    start_detached(_placed_under, clean_child_env());
    _end_at_start = 0;
}

// As in placing: the copy is made once; only the rename is tried again.
bool UpdateProbation::try_to_restore() {
    try {
        if (_staged.empty()) {
            _staged = stage_copy(_state->file(".old"), _state->file());
        }
        replace_file(_staged, _state->file());
        _staged.clear();
        return true;
    } catch (const std::exception& e) {
        _restore_failure = describe_failure(e);
        return false;
    }
}

// The previous version is under the name again: the failed one is remembered, and the update is
// over. This process's own file, ".old", goes at the next start (on Windows it cannot before).
void UpdateProbation::finish_restore() {
    const UpdateState state = *_state;
    remember_failed(state.new_sha256, state.new_version);
    remove_update_state();
    remove_quietly(state.file(".old"));
    _placed_under = state.file();
    _state.reset();
    _restoring = false;
    _step_lock.reset();
}

}  // namespace corvell
