#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "child_process.h"

// One step of an update's life at a time, across every process of the program: the old version
// holds the lock from the trial's first note until it has handed over or given the trial up;
// the new version while it takes the program's name; a start while it finishes or undoes a
// step that a cut left half done. A start that finds the lock held knows the step is under way,
// not cut. The lock is the operating system's: it goes with its process, however that ends.
namespace corvell {

class UpdateLock {
public:
    UpdateLock() = default;
    ~UpdateLock();
    UpdateLock(UpdateLock&& other) noexcept;
    UpdateLock& operator=(UpdateLock&& other) noexcept;

    // The lock on "update.lock" beside the update's state, waiting up to `wait` for another
    // process to let it go. Nothing when it is still held then, or the file cannot be opened
    // (then nothing can be held either: logged).
    static std::optional<UpdateLock> take(std::chrono::milliseconds wait = {});

    void release();

private:
    explicit UpdateLock(NativeHandle file) : _file(file) {}

    NativeHandle _file = -1;
};

std::filesystem::path update_lock_path();

// ---- each system's part (update_lock_posix.cpp, update_lock_windows.cpp)

// Opens the lock file, creating it; -1 when it cannot be.
NativeHandle open_lock_file(const std::filesystem::path& path);
// One try, without waiting.
bool try_lock_file(NativeHandle file);
void close_lock_file(NativeHandle file);

}  // namespace corvell
