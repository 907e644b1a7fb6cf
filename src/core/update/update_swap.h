#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "update_state.h"
#include "watchdog_protocol.h"

// The files of an update's life, beside the executable: "<program>.new" is the new version,
// started from there for its trial; ".old" keeps the previous version while the new one is on
// probation; ".failed" keeps a version that failed until the next start remembers it. The
// executable's own name only ever changes in one step from one whole program to another, and
// only to a version that has come up on this computer. Where the update stands is in the
// state file (update_state.h), written before each step.
namespace corvell {

// In the environment of a new version an update started: where it reports to the old one.
inline constexpr const char* REPORT_VARIABLE = "CORVELL_UPDATE_REPORT";

// Whether this is the packaged program, the only one that replaces itself.
bool is_frozen();

// The file this program runs from, under its own name. A version that put itself under the
// program's name runs from the copy it was tried from, which is gone (Linux names it
// "<name>.new (deleted)"): then the name it was placed under.
std::filesystem::path program_file();

// Removes what no update under way needs: with no state file, a staged copy, a previous
// version and half-made copies beside the executable; and this user's downloads that an
// interrupted run left in the temporary folder. Packaged program only; never fails (a file
// that cannot be removed, such as a program that still runs on Windows, stays for the next
// start).
void cleanup_old();

// The new version an update started from its side name. Until it reports that it runs, this
// process answers for it. Used by the thread that started it only: the update worker's, or the
// one that hands an unwatched player's music to a new start (src/app/update_worker.h).
class NewVersion {
public:
    virtual ~NewVersion() = default;
    // True once the new version reports that it runs (it holds the single-instance lock and
    // shows its window); false when it ends first, `limit` passes or `stop` is set, with `seen`
    // saying which.
    virtual bool wait_until_running(std::chrono::milliseconds limit, const std::atomic<bool>& stop,
                                    std::string& seen) = 0;
    // Ends the new version, its player included, and removes its file and the update's state:
    // nothing of it is left, and this version never left its place.
    virtual void give_up() = 0;
    // Whether it ended, before it came up, by another process's hand (SIGKILL, TerminateProcess):
    // no fault of the version's.
    virtual bool ended_from_outside() const = 0;
};

// Starts the trial of the download `new_file`, the update `state` describes (the running
// program's name, both digests and versions): notes the state, copies the download beside the
// executable as "<program>.new" (so the temporary folder may be on another file system),
// synced, and starts it from there, detached, in a session of its own. The executable is not
// touched: the new version puts itself in place once it has come up. Every failure is undone
// before UpdateError is thrown; the download is removed whatever happens.
std::unique_ptr<NewVersion> try_new_version(const std::filesystem::path& new_file,
                                            UpdateState state);

// Starts the program `exe` to take the music over from this process, whose watchdog has ended
// (this one has stepped aside: paused, hidden, the lock let go): its watchdog hands `notes` to
// its first player, which goes on where the music stands. It reports as a new version does;
// giving it up ends it and removes nothing. Throws std::system_error.
std::unique_ptr<NewVersion> start_successor(const std::filesystem::path& exe,
                                            const watchdog::RestartNotes& notes);

// The environment for a version this one starts: this one's, with LD_LIBRARY_PATH and
// DYLD_LIBRARY_PATH restored from their "_ORIG" copies where a launcher saved them, and
// without the variables meant for this process alone (an update's report and hand-over).
Environment clean_child_env();

// Whether a running program's file can be neither replaced nor removed (Windows): a step onto
// it is tried again until the program has ended. Elsewhere a failed step is a real failure.
#ifdef _WIN32
inline constexpr bool RUNNING_PROGRAM_IS_HELD = true;
#else
inline constexpr bool RUNNING_PROGRAM_IS_HELD = false;
#endif

// Makes `to` name a copy of `from` in one step: a synced copy beside it (stage_copy) takes its
// name (replace_file). `to` names either what it named before or the whole copy, whenever this
// is cut. On Windows the step fails while `to` runs. Throws a file-system error.
void install_copy(const std::filesystem::path& from, const std::filesystem::path& to);
// The first half: a synced copy of `from` beside `to`, "<to>.placing", which it answers; the
// copy is removed again when this fails. Throws a file-system error.
std::filesystem::path stage_copy(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Keeps the program `from` also as `to` (a second name where the file system has them, else a
// synced copy), replacing what `to` held. Throws a file-system error.
void keep_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- each system's part (update_swap_posix.cpp, update_swap_windows.cpp)

// Copies `from` to `to`, created anew (replacing a leftover), flushed to disk; on POSIX with
// `like`'s permission bits and execute for all, and only from a file of this user.
void copy_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                 const std::filesystem::path& like);
// Gives `from` the name `to` in one step, replacing what `to` named; durable once it returns.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// A second name `to` for the file `from`; false where the file system has none.
bool second_name(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvell
