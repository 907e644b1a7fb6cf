#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"

// Putting a downloaded version in the place of the running executable, starting it, and
// putting the previous version back when the new one fails. Runs on the update worker's thread
// (cleanup_old at start-up, restore_previous_version in the watchdog); keeps its state in the
// files beside the executable: ".new" while a copy is staged, ".old" for the previous version,
// ".failed" for a version that failed until the next start remembers it.
namespace corvell {

// In the environment of a new version an update started: where it reports to the old one.
inline constexpr const char* REPORT_VARIABLE = "CORVELL_UPDATE_REPORT";

// Whether this is the packaged program, the only one that replaces itself.
bool is_frozen();

// Removes what an update left behind: a staged copy of an interrupted swap, and this user's
// downloads that an interrupted run left in the temporary folder. The previous version
// (".old") stays: the watchdog removes it once the new version has proven itself. Packaged
// program only; never fails (a file that cannot be removed stays for the next start).
void cleanup_old();

// Puts the previous version back under the name `exe` (the running executable's), keeping the
// version that failed beside it as ".failed" until the next start remembers it. Throws a
// file-system error when it cannot.
void restore_previous_version(const std::filesystem::path& exe);

// The new version an update started. Until it reports that it runs, this process answers for
// it: it can end it and put itself back. Used by the update worker's thread only.
class NewVersion {
public:
    virtual ~NewVersion() = default;
    // True once the new version reports that it runs (it holds the single-instance lock and
    // shows its window); false when it ends first or `limit` passes, with `seen` saying which.
    virtual bool wait_until_running(std::chrono::milliseconds limit, std::string& seen) = 0;
    // Ends the new version, its player included, and puts this version back under the
    // executable's name. Throws a file-system error when that cannot be done.
    virtual void roll_back() = 0;
};

// Puts `new_file` in the place of the running executable and starts it, detached, in a session
// of its own. The new file is first copied beside the executable (so the temporary folder may
// be on another file system) and synced; on POSIX the running executable is then hard-linked
// to ".old" and the copy renamed over it, so the executable's name always holds a whole
// program; on Windows, which cannot replace a running executable, the running one is renamed
// to ".old" first. Every failure is undone before UpdateError is thrown; the download is
// removed whatever happens. The caller waits for the new version to come up, then ends this
// process, or rolls back.
std::unique_ptr<NewVersion> apply_and_restart(const std::filesystem::path& new_file);

// The environment for a version this one starts: this one's, with LD_LIBRARY_PATH and
// DYLD_LIBRARY_PATH restored from their "_ORIG" copies where a launcher saved them.
Environment clean_child_env();

// ---- each system's part (update_swap_posix.cpp, update_swap_windows.cpp)

// Copies the download `from` to `staged` beside the executable `exe`, created anew (replacing
// a leftover of an interrupted update), flushed to disk; on POSIX with `exe`'s permission bits.
void stage_copy(const std::filesystem::path& from, const std::filesystem::path& staged,
                const std::filesystem::path& exe);
// Moves the staged copy over the executable and keeps the previous version as `old`. A failure
// of the first step reaches the caller as the file system's error; every later one is undone.
void put_in_place(const std::filesystem::path& staged, const std::filesystem::path& exe,
                  const std::filesystem::path& old);
// Puts the previous version back under the executable's name, where it was before the swap.
void put_previous_back(const std::filesystem::path& exe, const std::filesystem::path& old,
                       const std::filesystem::path& staged);
// Keeps the version at `exe`, which failed, as `failed` while the previous one is put back.
void keep_failed_version(const std::filesystem::path& exe, const std::filesystem::path& failed);

// Renames the running executable to `old`, then the staged copy to its name: the only way on
// Windows, where a running executable can be renamed but not replaced.
void rename_in_two_steps(const std::filesystem::path& staged, const std::filesystem::path& exe,
                         const std::filesystem::path& old);

}  // namespace corvell
