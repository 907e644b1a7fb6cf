#include "probation.h"

#include <exception>

#include <spdlog/fmt/fmt.h>

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"
#include "single_instance.h"
#include "update_swap.h"
#include "version.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

// The new version's watchdog speaks for it, on its channel.
spdlog::logger& log() {
    static const auto logger = get_logger("watchdog");
    return *logger;
}

}  // namespace

UpdateProbation::UpdateProbation()
    : exe_(current_exe()), old_(with_suffix(exe_, ".old")), kept_(identity(old_)) {
    active_ = is_frozen() && kept_.has_value();
    if (active_) {
        log().info(
            "Version {} is on probation: the previous version stays in {} until this one "
            "has played for {} minutes or is closed normally.",
            VERSION, loggable(path_text(old_)), PROBATION_PLAY.count());
    }
}

void UpdateProbation::player_started(long id) {
    hand_over_.player_started(id);
}

void UpdateProbation::news(const watchdog::Heard& heard) {
    hand_over_.news(heard);
    if (active_ && heard.played_until(watchdog::Heard::Clock::now()) >= PROBATION_PLAY) {
        pass(fmt::format("it has played for {} minutes", PROBATION_PLAY.count()));
    }
}

std::optional<int> UpdateProbation::decide(const watchdog::PlayerEnd& end,
                                           const watchdog::Heard& heard) {
    const bool hand_over_pending = hand_over_.pending();
    if (end.kind == watchdog::PlayerEnd::Kind::normal || end.stopping) {
        if (end.kind == watchdog::PlayerEnd::Kind::normal && heard.closing() &&
            !hand_over_pending) {
            pass("it was closed normally");
        }
        return std::nullopt;
    }
    if (heard.closing()) {
        return std::nullopt;
    }
    if (hand_over_pending) {
        log().error(
            "[ERROR] Version {} stopped before it was up ({}); the previous version "
            "takes over again.",
            VERSION, end.failure());
        return 1;
    }
    if (on_probation() && roll_back(end.failure())) {
        return 1;
    }
    return std::nullopt;
}

UpdateProbation::Identity UpdateProbation::identity(const fs::path& path) {
    std::error_code size_error;
    std::error_code time_error;
    const auto size = fs::file_size(path, size_error);
    const auto time = fs::last_write_time(path, time_error);
    if (size_error || time_error) {
        return std::nullopt;
    }
    return std::pair(size, time);
}

bool UpdateProbation::on_probation() const {
    return active_ && identity(old_) == kept_;
}

void UpdateProbation::pass(std::string_view why) {
    if (!on_probation()) {
        active_ = false;
        return;
    }
    active_ = false;
    std::error_code ec;
    fs::remove(old_, ec);
    if (ec) {
        log().warn(
            "Version {} has proven itself ({}), but the previous version file {} could not be "
            "removed: {}",
            VERSION, why, loggable(path_text(old_)), ec.message());
        return;
    }
    log().info("Version {} has proven itself ({}); removed the previous version file {}.", VERSION,
               why, loggable(path_text(old_)));
}

bool UpdateProbation::roll_back(const std::string& what) {
    active_ = false;
    try {
        restore_previous_version(exe_);
    } catch (const std::exception& e) {
        log().error(
            "[ERROR] Version {} failed on probation ({}), and the previous version could not "
            "be put back: {}",
            VERSION, what, e.what());
        return false;
    }
    try {
        auto env = clean_child_env();
        env.erase(single_instance::HANDOVER_VARIABLE);
        start_detached(exe_, env);
    } catch (const std::exception& e) {
        log().error(
            "[ERROR] Version {} failed on probation ({}); the previous version is back in place "
            "but could not be started: {}",
            VERSION, what, e.what());
        return true;
    }
    log().error(
        "[ERROR] Version {} failed on probation ({}); put the previous version back and "
        "started it. This version will not be installed again.",
        VERSION, what);
    return true;
}

}  // namespace corvell
