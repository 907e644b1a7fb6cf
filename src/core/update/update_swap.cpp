/*
 * Starts another version of the program, listens until it reports that it runs, and does the file
 * steps around that. try_new_version notes the state, copies the download to the ".new" name and
 * starts it with one end of a channel; the StartedVersion it returns holds the other end and the
 * process. start_successor uses the same class without a staged file. The state is written before
 * the files it describes appear and removed after them, so a cut in between still leaves a record.
 * install_copy and keep_copy build on stage_copy, and cleanup_old clears leftovers once no state
 * file exists.
 */
#include "update_swap.h"

#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "config_manager.h"
#include "download_folder.h"
#include "file_text.h"
#include "line_reader.h"
#include "logging.h"
#include "single_instance.h"
#include "update_error.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

spdlog::logger& log() {
    static const auto logger = get_logger("updater");
    return *logger;
}

// The lines a new version sends back on its report: "player PID" once its player runs, and
// "running" once that player holds the lock and shows its window.
class Report {
public:
    void take(std::string_view bytes) {
        _lines.take(bytes, [this](std::string_view line) {
            if (line == "running") {
                _running = true;
            } else if (line.starts_with("player ")) {
                // "player 4242" gives 4242, as the prefix is seven characters long. Text that is
                // no number gives 0, which give_up takes as no player.
                _player = std::atol(std::string(line.substr(7)).c_str());
            }
        });
    }
    bool running() const { return _running; }
    long player() const { return _player; }

private:
    LineReader _lines{64};
    bool _running = false;
    long _player = 0;
};

// Removes `file`; on Windows a program that is still ending cannot be removed for a moment.
void remove_soon(const fs::path& file) {
    std::error_code ec;
    // Fifty tries 100 ms apart, so this can hold the calling thread for about five seconds. A file
    // that is already gone is no error and ends it at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        fs::remove(file, ec);
        if (!ec) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    log().warn("Could not remove {} ({}); the next start removes it.", loggable(path_text(file)),
               ec.message());
}

// `file`, when given, is the staged copy it runs from: giving up removes it and the update's
// state.
class StartedVersion final : public NewVersion {
public:
    StartedVersion(Process process, Channel report, fs::path file = {})
        : _process(std::move(process)), _report(std::move(report)), _file(std::move(file)) {}

    bool wait_until_running(std::chrono::milliseconds limit, const std::atomic<bool>& stop,
                            std::string& seen) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Waits at most 100 ms at a time, so `stop` and the deadline are noticed soon even
            // when nothing arrives.
            _process.wait_for_news(_report, 100ms);
            if (_report.is_open() &&
                !_report.read_available([this](std::string_view bytes) { _heard.take(bytes); })) {
                // A closed report is not yet a verdict: the process's end or the deadline below
                // decides, and gives the reason.
                _report.close();  // its watchdog is gone
            }
            // Asked before the process's end, so a "running" that arrived in the same round as the
            // end still counts as success.
            if (_heard.running()) {
                return true;
            }
            if (const auto& end = _process.end()) {
                seen = (end->by_signal ? "it ended by " : "it ended with ") + end->cause;
                // Set on this path alone, so ended_from_outside stays false after a timeout or a
                // stop.
                _ended_from_outside = end->killed;
                return false;
            }
            if (stop) {
                seen = "this version closed meanwhile";
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                seen = fmt::format("it did not report within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count());
                return false;
            }
        }
    }

    bool ended_from_outside() const override { return _ended_from_outside; }

    void give_up() override {
        // Its player first: a hung one would not end with its watchdog, and one whose watchdog
        // was killed would play on, from a file that goes now. It reported within the trial's
        // seconds, so its id is its own still.
        if (_heard.player() > 0) {
            end_at_once(_heard.player());
        }
        _process.kill();
        // Empty for a successor, which runs from the program's own file: that file and the
        // update's state then stay. For a trial the file goes first and the state after it.
        if (!_file.empty()) {
            remove_soon(_file);
            remove_update_state();
        }
    }

private:
    Process _process;
    Channel _report;
    fs::path _file;
    Report _heard;
    bool _ended_from_outside = false;
};

// Removes `file` when it is there; false when it is there and cannot be removed.
bool remove_if_there(const fs::path& file) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so true means that the name is free,
    // whether or not there was a file.
    fs::remove(file, ec);
    return !ec;
}

}  // namespace

bool is_frozen() {
    return PACKAGED;
}

fs::path program_file() {
    const fs::path exe = current_exe();
    std::error_code ec;
    if (fs::exists(exe, ec)) {
        return exe;
    }
    std::string name = path_text(exe.filename());
    // The order matters: "player.new (deleted)" loses " (deleted)" first and ".new" second, which
    // leaves "player". The other way round ".new" would not be at the end when it is looked for,
    // and would stay.
    for (const std::string_view suffix :
         {std::string_view(" (deleted)"), std::string_view(".new")}) {
        if (name.ends_with(suffix)) {
            name.erase(name.size() - suffix.size());
        }
    }
    return exe.parent_path() / text_path(name);
}

void cleanup_old() {
    if (!is_frozen()) {
        return;
    }
    // Runs before the state is looked at, so old downloads are cleared even while an update is
    // under way.
    remove_stale_downloads();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(update_state_path(), ec))) {
        return;  // an update under way keeps its files
    }
    const fs::path exe = current_exe();
    // ".old.placing" is the half-made copy keep_copy can leave when it has to copy to ".old";
    // ".placing" is the one from install_copy onto the executable.
    for (const char* suffix : {".new", ".old", ".failed", ".placing", ".old.placing"}) {
        const fs::path file = with_suffix(exe, suffix);
        if (fs::exists(fs::symlink_status(file, ec)) && remove_if_there(file)) {
            log().info("Removed {}, left by an earlier update.", loggable(path_text(file)));
        }
    }
}

Environment clean_child_env() {
    Environment env = own_environment();
    for (const std::string name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        // With LD_LIBRARY_PATH_ORIG set to "/opt/lib", the child gets LD_LIBRARY_PATH "/opt/lib"
        // and no "_ORIG" entry. Without a saved copy the variable passes on as it is.
        if (const auto saved = env.find(name + "_ORIG"); saved != env.end()) {
            env[name] = saved->second;
            env.erase(saved);
        }
    }
    // These may hold values this process was itself started with. Callers that want the child to
    // report or take over set them anew afterwards, so that must come after this call.
    env.erase(REPORT_VARIABLE);
    env.erase(single_instance::HANDOVER_VARIABLE);
    return env;
}

fs::path stage_copy(const fs::path& from, const fs::path& to) {
    const fs::path placing = with_suffix(to, ".placing");
    try {
        copy_synced(from, placing, from);
    } catch (...) {
        // A second error code keeps a failed removal from hiding the copy's own error, which is
        // thrown on.
        std::error_code ignored;
        fs::remove(placing, ignored);
        throw;
    }
    return placing;
}

void install_copy(const fs::path& from, const fs::path& to) {
    const fs::path placing = stage_copy(from, to);
    try {
        // Up to this call `to` is untouched, so a failure leaves the earlier program in place and
        // just the side copy to remove.
        replace_file(placing, to);
    } catch (...) {
        std::error_code ignored;
        fs::remove(placing, ignored);
        throw;
    }
}

void keep_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Unlike install_copy this is not one step: from here until the new name is made, `to` does
    // not exist. `from` is left alone throughout.
    fs::remove(to, ec);
    if (ec) {
        throw fs::filesystem_error("could not replace", to, ec);
    }
    if (!second_name(from, to)) {
        install_copy(from, to);
    }
}

std::unique_ptr<NewVersion> start_successor(const fs::path& exe,
                                            const watchdog::RestartNotes& notes) {
    auto env = clean_child_env();
    // Tells the successor which process it takes over from.
    env[single_instance::HANDOVER_VARIABLE] = std::to_string(current_process_id());
    env[watchdog::NOTES_VARIABLE] = watchdog::format_notes(notes);
    auto [ours, theirs] = Channel::make_pair();
    Process process = start_detached(exe, env, std::move(theirs), REPORT_VARIABLE);
    // No file is handed over, so give_up ends the processes and deletes nothing.
    return std::make_unique<StartedVersion>(std::move(process), std::move(ours));
}

std::unique_ptr<NewVersion> try_new_version(const fs::path& new_file, UpdateState state) {
    // Declared before the first check, so the download is removed on each way out, refusals
    // included. After success it is not needed, as the trial runs from the staged copy.
    struct Discard {
        const fs::path& file;
        ~Discard() { discard_download(file); }
    } const discard{new_file};
    if (!is_frozen()) {
        throw UpdateError("Automatic replacement is not supported when running from source.");
    }
    // An unreadable state file is removed by this read and counts as none, so it does not block
    // updates for good.
    if (const auto earlier = read_update_state()) {
        throw UpdateError(fmt::format(
            "The update to v{} is not finished yet ({}); this one waits for a later start.",
            loggable(earlier->new_version), phase_name(earlier->phase)));
    }
    const fs::path exe = state.file();
    state.phase = UpdateState::Phase::trying;
    const fs::path staged = state.file(".new");
    try {
        // Comes before the first change to the files. When it fails, no staged copy exists yet and
        // there is nothing to take back.
        write_update_state(state);
    } catch (const std::exception& e) {
        fail_with("Could not note the update's state: ", e);
    }
    try {
        // The name ".old" is needed for this version once the new one is placed, so a file that
        // cannot be removed stops the update here, before anything is started.
        if (!remove_if_there(state.file(".old"))) {
            throw UpdateError("the previous version file " + path_text(state.file(".old")) +
                              " cannot be removed");
        }
        // The running executable, not the download, is the model for the permission bits.
        copy_synced(new_file, staged, exe);
    } catch (const std::exception& e) {
        remove_if_there(staged);
        remove_update_state();
        fail_with("Could not put the new version beside this one: ", e);
    }
    try {
        auto env = clean_child_env();
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(current_process_id());
        auto [ours, theirs] = Channel::make_pair();
        Process process = start_detached(staged, env, std::move(theirs), REPORT_VARIABLE);
        log().info("Started the new version v{} from {} to try it.", loggable(state.new_version),
                   loggable(path_text(staged)));
        // With the staged path the returned object takes over the undoing: from here on give_up
        // removes the copy and the state, as the catch below does for a failed start.
        return std::make_unique<StartedVersion>(std::move(process), std::move(ours), staged);
    } catch (const std::exception& e) {
        remove_if_there(staged);
        remove_update_state();
        fail_with("Could not start the new version: ", e);
    }
}

}  // namespace corvell
