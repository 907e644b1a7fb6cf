#include "update_worker.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config_manager.h"
#include "download_folder.h"
#include "failed_updates.h"
#include "file_text.h"
#include "logging.h"
#include "player_link.h"
#include "sha256.h"
#include "update_state.h"
#include "update_swap.h"
#include "version.h"

namespace corvell {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("main");
    return *logger;
}

// How long a new version may take to show that it runs before this one puts itself back.
constexpr std::chrono::seconds NEW_VERSION_LIMIT{30};
constexpr const char* STEP_ASIDE_FAILED_TEXT =
    "the music could not be paused (its storage does not answer)";
// Between two tries of an unwatched player to hand its music to a new start.
constexpr std::chrono::seconds SUCCESSOR_RETRY{60};

}  // namespace

UpdateWorker::UpdateWorker(Hooks hooks) : _hooks(std::move(hooks)) {}

void UpdateWorker::join() {
    if (_update_thread.joinable()) {
        _update_thread.join();
    }
    if (_successor_thread.joinable()) {
        _successor_thread.join();
    }
}

void UpdateWorker::start(UpdateSettings settings) {
    _update_done = false;
    _update_thread = std::thread([this, settings = std::move(settings)] {
        look_once(settings);
        _update_done = true;
    });
}

void UpdateWorker::look_once(const UpdateSettings& settings) {
    if (!settings.enabled) {
        return;
    }
    // Decided by the keys the program can use: a malformed key text trusts nothing either.
    if (decode_keys(MAKER_KEYS).empty()) {
        log().info("This build carries no maker's key: updates are not signature-checked.");
    }
    std::optional<UpdateInfo> info;
    try {
        info = check(settings.url);
    } catch (const UpdateError& e) {
        log().info("Update check failed: {}", loggable(e.what(), 400));
        return;
    } catch (const std::exception& e) {
        log().error("[ERROR] Update check crashed: {}", describe_failure(e));
        return;
    } catch (...) {
        log().error("[ERROR] Update check crashed: an unknown failure");
        return;
    }
    if (!info) {
        log().info("Update check: already on the latest version (v{})", VERSION);
        return;
    }
    log().info("Update available: v{}", loggable(info->version));
    if (!settings.auto_install) {
        return;
    }
    // A version that put itself under the program's name runs from its trial's copy, which is
    // gone: only its name is this program, and that is for a later start to update.
    std::error_code ec;
    if (!std::filesystem::exists(current_exe(), ec)) {
        log().info("Update v{} waits for a later start: this process's file was replaced.",
                   loggable(info->version));
        return;
    }
    // A published build that still reports the old version would otherwise be installed,
    // restarted and installed again at every start.
    const std::string own_sha256 = file_sha256(current_exe());
    if (own_sha256 == info->sha256) {
        log().warn(
            "The offered update v{} is the program already running (same SHA-256); not "
            "installing it.",
            loggable(info->version));
        return;
    }
    if (const auto earlier = read_update_state()) {
        log().info("Update v{} waits: the update to v{} is not finished yet ({}).",
                   loggable(info->version), loggable(earlier->new_version),
                   phase_name(earlier->phase));
        return;
    }
    if (failed_before(info->sha256)) {
        log().warn("The offered update v{} failed here before; not installing it again.",
                   loggable(info->version));
        return;
    }
    try {
        _install(*info, own_sha256);
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not install the update: {}", describe_failure(e));
    } catch (...) {
        log().error("[ERROR] Could not install the update: an unknown failure");
    }
}

void UpdateWorker::_install(const UpdateInfo& info, const std::string& own_sha256) {
    const std::filesystem::path file = download(info);
    // Held until this process ends once the new version is up: it takes the name after that.
    // (From source nothing is replaced, and try_new_version says so.)
    std::optional<UpdateLock> lock;
    if (is_frozen() && !(lock = UpdateLock::take(std::chrono::seconds(5)))) {
        discard_download(file);
        log().info("Update v{} waits: another update's step is under way.", loggable(info.version));
        return;
    }
    if (!_step_aside()) {
        discard_download(file);
        log().warn("The update to v{} waits for a later start: {}.", loggable(info.version),
                   STEP_ASIDE_FAILED_TEXT);
        return;
    }
    std::unique_ptr<NewVersion> started;
    try {
        started =
            try_new_version(file, {UpdateState::Phase::trying, path_text(current_exe().filename()),
                                   own_sha256, info.sha256, std::string(VERSION), info.version});
    } catch (...) {
        _come_back();
        throw;
    }
    log().info("Waiting up to {} s for v{} to come up.", NEW_VERSION_LIMIT.count(),
               loggable(info.version));
    std::string seen;
    if (started->wait_until_running(NEW_VERSION_LIMIT, _closing, seen)) {
        log().info("Update applied. Exiting so the new version can take over.");
        _update_lock = std::move(lock);
        _hooks.close_for_successor();
        return;
    }
    started->give_up();
    if (_closing) {  // a logout, say: no fault of the new version, and no UI loop any more
        log().warn("This version closed while v{} was on trial; ended it and removed it.",
                   loggable(info.version));
        return;
    }
    if (started->ended_from_outside()) {  // as a logout: it is tried again at a later start
        log().warn(
            "The new version v{} was ended from outside before it came up ({}); removed it, and "
            "v{} plays on.",
            loggable(info.version), seen, VERSION);
    } else {
        remember_failed(info.sha256, info.version);
        log().error(
            "[ERROR] The new version v{} did not come up ({}); removed it, and v{} plays on. v{} "
            "will not be installed again.",
            loggable(info.version), seen, VERSION, loggable(info.version));
    }
    _come_back();
}

void UpdateWorker::take_over_unwatched() {
    const auto now = std::chrono::steady_clock::now();
    if (_closing || _successor_trying || now < _next_successor_try) {
        return;
    }
    if (_successor_thread.joinable()) {
        _successor_thread.join();  // the last try, over
    }
    _next_successor_try = now + SUCCESSOR_RETRY;
    _successor_trying = true;
    log().warn(
        "The watchdog has ended; a new start of the program takes the music over, so that it "
        "is watched again.");
    _successor_thread = std::thread([this] {
        _hand_to_a_new_start();
        _successor_trying = false;
    });
}

void UpdateWorker::_hand_to_a_new_start() {
    if (!_step_aside()) {
        log().warn("The music is not handed over yet: {}; tried again in {} s.",
                   STEP_ASIDE_FAILED_TEXT, SUCCESSOR_RETRY.count());
        return;
    }
    std::unique_ptr<NewVersion> started;
    try {
        started = start_successor(program_file(), watchdog::notes_to_go_on());
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not start the program again: {}", describe_failure(e));
        _come_back();
        return;
    }
    std::string seen;
    if (started->wait_until_running(NEW_VERSION_LIMIT, _closing, seen)) {
        log().info("The new start has taken the music over, watched; this one ends.");
        _hooks.close_for_successor();
        return;
    }
    started->give_up();
    if (_closing) {
        return;
    }
    log().error(
        "[ERROR] The new start of the program did not come up ({}); this one plays on, "
        "unwatched, and tries again in {} s.",
        seen, SUCCESSOR_RETRY.count());
    _come_back();
}

bool UpdateWorker::_step_aside() {
    if (_stepped_aside.exchange(true)) {
        return false;  // an update or a new start has the music already
    }
    if (!_hooks.step_aside()) {
        _stepped_aside = false;
        return false;
    }
    return true;
}

void UpdateWorker::_come_back() {
    if (_hooks.come_back()) {
        _stepped_aside = false;
    }
}

}  // namespace corvell
