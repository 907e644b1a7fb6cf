#include "update_swap.h"

#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "config_manager.h"
#include "file_text.h"
#include "line_reader.h"
#include "logging.h"
#include "single_instance.h"
#include "updater.h"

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
        lines_.take(bytes, [this](std::string_view line) {
            if (line == "running") {
                running_ = true;
            } else if (line.starts_with("player ")) {
                player_ = std::atol(std::string(line.substr(7)).c_str());
            }
        });
    }
    bool running() const { return running_; }
    long player() const { return player_; }

private:
    LineReader lines_{64};
    bool running_ = false;
    long player_ = 0;
};

class StartedVersion final : public NewVersion {
public:
    StartedVersion(Process process, Channel report, fs::path exe)
        : process_(std::move(process)), report_(std::move(report)), exe_(std::move(exe)) {}

    bool wait_until_running(std::chrono::milliseconds limit, std::string& seen) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            process_.wait_for_news(report_, 100ms);
            if (report_.is_open() &&
                !report_.read_available([this](std::string_view bytes) { heard_.take(bytes); })) {
                report_.close();  // its watchdog is gone
            }
            if (heard_.running()) {
                return true;
            }
            if (const auto& end = process_.end()) {
                seen = (end->by_signal ? "it ended by " : "it ended with ") + end->cause;
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                seen = fmt::format("it did not report within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count());
                return false;
            }
        }
    }

    void roll_back() override {
        if (!process_.end()) {
            // Its player first: a hung one would not end with its watchdog.
            if (heard_.player() > 0 && report_.is_open()) {
                end_at_once(heard_.player());
            }
            process_.kill();
        }
        restore_previous_version(exe_);
    }

private:
    Process process_;
    Channel report_;
    fs::path exe_;
    Report heard_;
};

// Starts the new version with a report stream back to this process.
std::unique_ptr<NewVersion> start_new_version(const fs::path& exe, const Environment& env) {
    auto [ours, theirs] = Channel::make_pair();
    Process process = start_detached(exe, env, std::move(theirs), REPORT_VARIABLE);
    return std::make_unique<StartedVersion>(std::move(process), std::move(ours), exe);
}

}  // namespace

bool is_frozen() {
    return PACKAGED;
}

void cleanup_old() {
    if (!is_frozen()) {
        return;
    }
    remove_stale_downloads();
    std::error_code ec;
    fs::remove(with_suffix(current_exe(), ".new"), ec);  // a copy an interrupted swap left behind
}

void restore_previous_version(const fs::path& exe) {
    const fs::path failed = with_suffix(exe, ".failed");
    std::error_code ignored;
    fs::remove(failed, ignored);
    keep_failed_version(exe, failed);
    fs::rename(with_suffix(exe, ".old"), exe);
}

Environment clean_child_env() {
    Environment env = own_environment();
    for (const std::string name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        if (const auto saved = env.find(name + "_ORIG"); saved != env.end()) {
            env[name] = saved->second;
            env.erase(saved);
        }
    }
    return env;
}

void rename_in_two_steps(const fs::path& staged, const fs::path& exe, const fs::path& old) {
    std::error_code ignored;
    try {
        fs::rename(exe, old);
    } catch (...) {
        fs::remove(staged, ignored);
        throw;
    }
    try {
        fs::rename(staged, exe);
    } catch (const fs::filesystem_error& e) {
        fs::rename(old, exe);
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
}

std::unique_ptr<NewVersion> apply_and_restart(const fs::path& new_file) {
    struct Discard {
        const fs::path& file;
        ~Discard() { discard_download(file); }
    } const discard{new_file};
    if (!is_frozen()) {
        throw UpdateError("Automatic replacement is not supported when running from source.");
    }
    const fs::path exe = current_exe();
    const fs::path old = with_suffix(exe, ".old");
    const fs::path staged = with_suffix(exe, ".new");
    try {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(old, ec))) {
            fs::remove(old);
        }
    } catch (const fs::filesystem_error& e) {
        fail_with("Could not remove the previous version file: ", e);
    }
    try {
        stage_copy(new_file, staged, exe);
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
    put_in_place(staged, exe, old);

    std::unique_ptr<NewVersion> started;
    try {
        auto env = clean_child_env();
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(current_process_id());
        started = start_new_version(exe, env);
    } catch (const std::exception& e) {
        put_previous_back(exe, old, staged);
        fail_with("Could not start the new version: ", e);
    }
    log().info("Update applied. Starting the new process and exiting.");
    return started;
}

}  // namespace corvell
