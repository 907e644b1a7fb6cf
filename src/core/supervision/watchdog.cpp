#include "watchdog.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "child_process.h"
#include "logging.h"
#include "single_instance.h"
#include "stop_signals.h"

namespace corvell::watchdog {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

spdlog::logger& log() {
    static const auto logger = get_logger("watchdog");
    return *logger;
}

// The player of the moment, for a second stop signal to end at once: read in the handler.
std::atomic<long> g_player{0};

void end_player_at_once() {
    end_at_once(g_player.load());
}

// How many restarts in a row the watchdog allows, and how long it waits before each.
class RestartBudget {
public:
    void track_finished() { restarts_.clear(); }

    // The wait before the next restart, or nothing when the limit is reached.
    std::optional<std::chrono::milliseconds> next() {
        const auto now = Clock::now();
        while (!restarts_.empty() && now - restarts_.front() > RESTART_WINDOW) {
            restarts_.pop_front();
        }
        if (static_cast<int>(restarts_.size()) >= RESTART_LIMIT) {
            return std::nullopt;
        }
        const std::size_t step = std::min(restarts_.size(), std::size(RESTART_DELAYS) - 1);
        restarts_.push_back(now);
        return RESTART_DELAYS[step];
    }

private:
    std::deque<Clock::time_point> restarts_;
};

// The file that brought the player down: the one being opened, else the one playing.
const std::string& suspect(const Heard& heard) {
    return heard.opening().empty() ? heard.sounding() : heard.opening();
}

void note_failure(RestartNotes& notes, const std::string& file) {
    notes.restarted = true;
    notes.resume_after = file;
    if (file.empty() || std::find(notes.bad.begin(), notes.bad.end(), file) != notes.bad.end()) {
        return;
    }
    notes.bad.push_back(file);
    if (notes.bad.size() > MAX_NOTED_FILES) {
        notes.bad.erase(notes.bad.begin());
    }
}

void log_failure(const PlayerEnd& end, const Heard& heard) {
    const std::string what = end.kind == PlayerEnd::Kind::hung
                                 ? fmt::format("stopped responding for {} s", HANG_LIMIT.count())
                                 : fmt::format("stopped unexpectedly ({})", end.cause);
    if (suspect(heard).empty()) {
        log().error("[ERROR] The player {}; started again.", what);
        return;
    }
    log().error("[ERROR] The player {} while {} {}; started again without it.", what,
                heard.opening().empty() ? "playing" : "opening", loggable(suspect(heard), 400));
}

// What follows a player's end: the watchdog ends with `status`, or starts the player again
// after `restart_in`, without the file to blame.
struct AfterEnd {
    std::optional<std::chrono::milliseconds> restart_in;
    int status = 0;
};

AfterEnd after_end(const PlayerEnd& end, const Heard& heard, RestartNotes& notes,
                   RestartBudget& budget) {
    if (end.kind == PlayerEnd::Kind::normal || end.stopping) {
        return {};
    }
    if (heard.closing()) {
        log().error("[ERROR] The player ended abnormally while closing ({}).",
                    end.kind == PlayerEnd::Kind::hung ? "no response" : end.cause);
        return {};
    }
    if (heard.finished()) {
        budget.track_finished();
    }
    const auto delay = budget.next();
    if (!delay) {
        log().error(
            "[ERROR] The player stopped unexpectedly {} times in {} minutes; not starting it "
            "again.",
            RESTART_LIMIT + 1, RESTART_WINDOW.count());
        return {std::nullopt, 1};
    }
    log_failure(end, heard);
    note_failure(notes, suspect(heard));
    return {delay, 0};
}

// The environment of a player: the watchdog's with the notes, without the variables that are
// meant for one process only.
Environment player_environment(Environment env, const RestartNotes& notes) {
    env.erase(LINK_VARIABLE);
    env.erase(NOTES_VARIABLE);
    if (notes.restarted) {
        env[NOTES_VARIABLE] = format_notes(notes);
    }
    return env;
}

// Watches a player until it ends: passes stop signals on, reads its stream, ends it when it
// stops answering.
PlayerEnd watch(Process& player, Channel& link, Heard& heard, Hooks* hooks) {
    bool stopping = false;
    const auto hear = [&heard](std::string_view bytes) { heard.take(bytes); };
    for (;;) {
        player.wait_for_news(link, 250ms, stop_signals::read_end());
        while (const auto number = stop_signals::take()) {
            if (!stopping) {  // a second one is the signal handler's (end_player_at_once)
                stopping = true;
                log().info("Closing on signal {}.", stop_signals::description(*number));
                player.pass_signal(*number);
            }
        }
        if (link.is_open()) {
            if (!link.read_available(hear)) {
                link.close();  // the player closed its end: nothing more will come
            }
            if (hooks != nullptr) {
                hooks->news(heard);
            }
        }
        if (const auto& end = player.end()) {
            link.read_available(hear);  // the last words may still be in the stream
            return {end->normal ? PlayerEnd::Kind::normal : PlayerEnd::Kind::failed, end->cause,
                    stopping};
        }
        if (Clock::now() - heard.last() > HANG_LIMIT) {
            player.kill();
            return {PlayerEnd::Kind::hung, {}, stopping};
        }
    }
}

}  // namespace

std::string PlayerEnd::failure() const {
    return kind == Kind::hung ? fmt::format("no response for {} s", HANG_LIMIT.count()) : cause;
}

int run(Hooks* hooks) {
    if (!stop_signals::catch_signals(end_player_at_once, true)) {
        log().error("[ERROR] The watchdog could not start: no pipe for signals.");
        return 1;
    }
    Environment base = own_environment();
    RestartNotes notes;
    RestartBudget budget;
    for (;;) {
        Process player;
        Channel link;
        try {
            auto [ours, theirs] = Channel::make_pair();
            link = std::move(ours);
            player = start_tied(player_environment(base, notes), LINK_VARIABLE, std::move(theirs));
        } catch (const std::exception& e) {
            log().error("[ERROR] Could not start the player: {}", e.what());
            return 1;
        }
        g_player = player.id();
        if (hooks != nullptr) {
            hooks->player_started(player.id());
        }
        // An update's hand-over (waiting for the old version's lock) is for the first player.
        base.erase(single_instance::HANDOVER_VARIABLE);
        Heard heard;
        const PlayerEnd end = watch(player, link, heard, hooks);
        g_player = 0;
        if (hooks != nullptr) {
            if (const auto status = hooks->decide(end, heard)) {
                return *status;
            }
        }
        const AfterEnd after = after_end(end, heard, notes, budget);
        if (!after.restart_in) {
            return after.status;
        }
        if (const auto number = stop_signals::wait(*after.restart_in)) {
            log().info("Closing on signal {}.", stop_signals::description(*number));
            return 0;
        }
    }
}

}  // namespace corvell::watchdog
