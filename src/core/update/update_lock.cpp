/*
 * Polls for the lock until it is won or the deadline passes, then hands the open handle to a
 * move-only owner, where -1 means nothing is held.
 */
#include "update_lock.h"

#include <thread>
#include <utility>

#include "file_text.h"
#include "logging.h"
#include "update_state.h"

namespace corvell {

std::filesystem::path update_lock_path() {
    return update_state_path().parent_path() / "update.lock";
}

std::optional<UpdateLock> UpdateLock::take(std::chrono::milliseconds wait) {
    const NativeHandle file = open_lock_file(update_lock_path());
    if (file == -1) {
        get_logger("updater")->warn("Could not open the update's lock file {}.",
                                    loggable(path_text(update_lock_path())));
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The try comes before the deadline check, so a zero wait still tries once; a wait of 250 ms
    // gives up at about 300, after the fourth pause-spaced try.
    while (!try_lock_file(file)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // No UpdateLock owns the handle yet, so no destructor would close it.
            close_lock_file(file);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return UpdateLock(file);
}

UpdateLock::~UpdateLock() {
    release();
}

UpdateLock::UpdateLock(UpdateLock&& other) noexcept : _file(std::exchange(other._file, -1)) {}

UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
    if (this != &other) {
        // Without this, the handle held so far would be overwritten and stay open.
        release();
        _file = std::exchange(other._file, -1);
    }
    return *this;
}

void UpdateLock::release() {
    if (_file != -1) {
        // Leaves -1 behind, so the destructor after an explicit release closes nothing twice.
        close_lock_file(std::exchange(_file, -1));
    }
}

}  // namespace corvell
