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

namespace fs = std::filesystem;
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
    void track_finished() { _restarts.clear(); }

    // The wait before the next restart, or nothing when the limit is reached.
    std::optional<std::chrono::milliseconds> next() {
        const auto now = Clock::now();
        while (!_restarts.empty() && now - _restarts.front() > RESTART_WINDOW) {
            _restarts.pop_front();
        }
        if (static_cast<int>(_restarts.size()) >= RESTART_LIMIT) {
            return std::nullopt;
        }
        const std::size_t step = std::min(_restarts.size(), std::size(RESTART_DELAYS) - 1);
        _restarts.push_back(now);
        return RESTART_DELAYS[step];
    }

private:
    std::deque<Clock::time_point> _restarts;
};

// A hang is blamed on a decoder only when one call of it lasted this long.
constexpr auto HUNG_DECODER_CALL = HANG_LIMIT / 2;

Activity activity(const RecordPage& record, Reader reader) {
    return static_cast<Activity>(record.readers[static_cast<std::size_t>(reader)].activity.load());
}

// How long the watchdog waits between looks at its player when no news wakes it earlier: a
// quarter of a second while anything can change, a second while the player rests (nothing
// sounds, no decoder call is under way: only a press can change that, and a look within the
// second then finds the call). The player's beat wakes it every second anyway.
constexpr auto LOOK = 250ms;
constexpr auto RESTING_LOOK = 1s;

bool resting(const RecordPage& record) {
    return record.sounding.load() == 0 && activity(record, Reader::engine) == Activity::idle &&
           activity(record, Reader::audio) == Activity::idle;
}

// Whether `reader` has been inside one decoder call for at least `limit`, busy all the while
// (the player used the processor for at least half of it) rather than waiting for its storage
// or stopped.
bool busy_in_one_call(const RecordPage& record, const Heard& heard, Reader reader,
                      Clock::duration limit) {
    const auto lasted = heard.in_one_call(reader, Clock::now());
    return activity(record, reader) == Activity::decoding && lasted >= limit &&
           heard.cpu_in_one_call(reader) * 2 >= lasted;
}

// Which file a failure is blamed on, if any, on the evidence of the player's record.
struct Verdict {
    std::string file;           // empty: none
    Reader reader{};            // whose call failed on it
    std::string why_none;       // for the log, when no file is to blame
    bool storage_away = false;  // a reader waited for its file's storage: no fault of ours
    bool from_outside = false;  // another process ended it
};

Verdict blame_reader(const RecordPage& record, Reader reader) {
    std::string file = record.readers[static_cast<std::size_t>(reader)].file.get();
    return {file, reader, file.empty() ? "its file's name was too long to keep" : ""};
}

std::string megabytes(std::uint64_t bytes) {
    return fmt::format("{} MB", bytes >> 20);
}

// A player that ended with no note of its own: a kill (a person, the kernel's out-of-memory
// killer, Windows' TerminateProcess), or a failure that runs no handler (Windows' fast-fail and
// heap corruption, a stack overflow on a thread without room for its handler). What the record
// shows decides, never the missing note alone.
Verdict judge_without_note(const PlayerEnd& end, const RecordPage& record, const Heard& heard) {
    for (const Reader reader : {Reader::engine, Reader::audio}) {
        if (activity(record, reader) != Activity::idle &&
            heard.memory_in_one_call(reader) >= RUNAWAY_CALL) {
            return blame_reader(record, reader);  // it ran out of memory in that call
        }
    }
    if (heard.memory_since_up() >= RUNAWAY_PLAYER) {
        return {{},
                {},
                fmt::format("it ran out of memory (it had grown by {} since it was up)",
                            megabytes(heard.memory_since_up()))};
    }
    if (end.fault && FAILURES_CAN_SKIP_HANDLERS) {
        const bool loading = activity(record, Reader::engine) != Activity::idle;
        const bool mixing = activity(record, Reader::audio) != Activity::idle;
        if (loading != mixing) {
            return blame_reader(record, loading ? Reader::engine : Reader::audio);
        }
        return {{}, {}, "it failed with no note, in no single decoder call"};
    }
    if (end.fault) {  // the readers' handlers have room of their own: another thread failed
        return {{}, {}, "it failed with no note, outside the decoders' threads"};
    }
    if (end.killed) {
        return {{}, {}, "it was ended from outside (no note can exist for that)", false, true};
    }
    return {{}, {}, "it ended by itself"};
}

// A crash is a decoder's when the thread that crashed was inside a decoder call (as recorded
// before the call began) and no other process sent the signal.
Verdict judge_crash(const PlayerEnd& end, const RecordPage& record, const Heard& heard) {
    if (record.crash_signal.load() == 0) {
        return judge_without_note(end, record, heard);
    }
    if (record.crash_from_outside.load() != 0) {
        return {{}, {}, "another process sent the signal", false, true};
    }
    const std::uint32_t crashed = record.crash_reader.load();
    if (crashed == 0 || crashed > READER_COUNT ||
        activity(record, static_cast<Reader>(crashed - 1)) == Activity::idle) {
        return {{}, {}, "it crashed outside any decoder call"};
    }
    return blame_reader(record, static_cast<Reader>(crashed - 1));
}

// A hang is a decoder's when a reader was inside one decoder call for long, busy all the while
// (the player used the processor for at least half of it), and not waiting for its file's
// storage: a share that does not answer is no fault of the file, nor is a player that was
// stopped or waits on something else.
Verdict judge_hang(const RecordPage& record, const Heard& heard) {
    if (heard.stopped()) {
        return {{}, {}, "it was stopped from outside", false, true};
    }
    const auto now = Clock::now();
    for (const Reader reader : {Reader::engine, Reader::audio}) {
        if (activity(record, reader) == Activity::waiting &&
            heard.in_one_call(reader, now) >= HUNG_DECODER_CALL) {
            return {{}, {}, "its music files' storage did not answer", true};
        }
    }
    for (const Reader reader : {Reader::engine, Reader::audio}) {
        if (busy_in_one_call(record, heard, reader, HUNG_DECODER_CALL)) {
            return blame_reader(record, reader);
        }
    }
    return {{}, {}, "no decoder call was busy for long"};
}

Verdict judge(const PlayerEnd& end, const Heard& heard, const Record& record) {
    if (!record.is_open()) {
        return {{}, {}, "it kept no record"};
    }
    return end.kind == PlayerEnd::Kind::hung ? judge_hang(*record.page(), heard)
                                             : judge_crash(end, *record.page(), heard);
}

Blame blame_of(const Verdict& verdict) {
    if (!verdict.file.empty()) {
        return Blame::file;
    }
    return verdict.storage_away || verdict.from_outside ? Blame::surroundings : Blame::program;
}

// The notes for the next player: the music goes on after a blamed file, which is never played
// again; else it stands where the person at the shop left it.
void note_failure(RestartNotes& notes, const Verdict& verdict, const RecordPage* record) {
    notes.restarted = true;
    const std::string& file = verdict.file;
    if (!file.empty()) {
        notes.track = file;
        notes.listening = Listening::playing;  // a decoder reads a file only to play it
        notes.place = 0.0;
    } else if (record != nullptr) {
        note_where_the_music_stands(notes, *record);
    } else {
        notes.track.clear();
        notes.listening = Listening::unknown;
        notes.place = 0.0;
    }
    if (file.empty() || std::find(notes.bad.begin(), notes.bad.end(), file) != notes.bad.end()) {
        return;
    }
    notes.bad.push_back(file);
    if (notes.bad.size() > MAX_NOTED_FILES) {
        notes.bad.erase(notes.bad.begin());
    }
}

void log_failure(const PlayerEnd& end, const Verdict& verdict) {
    const std::string what =
        end.kind != PlayerEnd::Kind::hung ? fmt::format("stopped unexpectedly ({})", end.cause)
        : end.cause.empty() ? fmt::format("stopped responding for {} s", HANG_LIMIT.count())
                            : fmt::format("was ended: {} for {} s", end.cause, HANG_LIMIT.count());
    if (verdict.file.empty()) {
        log().error("[ERROR] The player {}; started again. No file was to blame: {}.", what,
                    verdict.why_none);
        return;
    }
    log().error("[ERROR] The player {} while {} {}; started again without it.", what,
                verdict.reader == Reader::engine ? "opening" : "playing",
                loggable(verdict.file, 400));
}

// What follows a player's end: the watchdog ends with `status`, or starts the player again
// after `restart_in`, without the file to blame.
struct AfterEnd {
    std::optional<std::chrono::milliseconds> restart_in;
    int status = 0;
};

AfterEnd after_end(const PlayerEnd& end, const Heard& heard, const Verdict& verdict,
                   const Record& record, RestartNotes& notes, RestartBudget& budget) {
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
    // A share that is away may take any number of restarts to come back.
    const auto delay = verdict.storage_away
                           ? std::optional(RESTART_DELAYS[std::size(RESTART_DELAYS) - 1])
                           : budget.next();
    if (!delay) {
        log().error(
            "[ERROR] The player stopped unexpectedly {} times in {} minutes; not starting it "
            "again.",
            RESTART_LIMIT + 1, RESTART_WINDOW.count());
        return {std::nullopt, 1};
    }
    log_failure(end, verdict);
    note_failure(notes, verdict, record.page());
    return {delay, 0};
}

// The environment of a player: the watchdog's with the notes, without the variables that are
// meant for one process only.
Environment player_environment(Environment env, const RestartNotes& notes) {
    env.erase(LINK_VARIABLE);
    env.erase(RECORD_VARIABLE);
    env.erase(NOTES_VARIABLE);
    if (notes.restarted) {
        env[NOTES_VARIABLE] = format_notes(notes);
    }
    return env;
}

// Without a record the music still plays; no file is blamed then.
Record new_record() {
    try {
        return Record::create();
    } catch (const std::exception& e) {
        log().error("[ERROR] {}; no file will be blamed for a failure.", e.what());
        return {};
    }
}

// Watches a player until it ends: passes stop signals on, reads its stream, ends it when it
// stops answering.
PlayerEnd watch(Process& player, Channel& link, const Record& record, Heard& heard, Hooks* hooks) {
    bool stopping = false;
    const auto hear = [&heard](std::string_view bytes) { heard.take(bytes); };
    for (;;) {
        const bool rests = record.is_open() && resting(*record.page());
        player.wait_for_news(link, rests ? RESTING_LOOK : LOOK, stop_signals::read_end());
        while (const auto number = stop_signals::take()) {
            if (!stopping) {  // a second one is the signal handler's (end_player_at_once)
                stopping = true;
                log().info("Closing on signal {}.", stop_signals::description(*number));
                player.pass_signal(*number);
            }
        }
        if (link.is_open() && !link.read_available(hear)) {
            link.close();  // the player closed its end: nothing more will come
        }
        if (record.is_open()) {
            heard.look(*record.page(), Clock::now(), player.usage());
        }
        if (hooks != nullptr) {
            hooks->news(heard);
        }
        if (const auto& end = player.end()) {
            link.read_available(hear);  // the last words may still be in the stream
            if (record.is_open()) {
                heard.look(*record.page(), Clock::now());  // the record only: the player is gone
            }
            return {end->normal ? PlayerEnd::Kind::normal : PlayerEnd::Kind::failed, end->cause,
                    stopping, end->fault, end->killed};
        }
        if (Clock::now() - heard.last() > HANG_LIMIT) {
            player.kill();
            return {PlayerEnd::Kind::hung, {}, stopping};
        }
        // The audio thread's decoder may spin while the UI loop still beats: the music has
        // stopped all the same.
        if (record.is_open() &&
            (busy_in_one_call(*record.page(), heard, Reader::audio, HANG_LIMIT) ||
             busy_in_one_call(*record.page(), heard, Reader::engine, HANG_LIMIT))) {
            player.kill();
            return {PlayerEnd::Kind::hung, "a decoder call ran", stopping};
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
    // A copy of the program whose watchdog ended hands its music over to this start: its notes
    // say where the music stands, for the first player.
    RestartNotes notes = parse_notes(take_variable(NOTES_VARIABLE));
    Environment base = own_environment();
    RestartBudget budget;
    for (;;) {
        Process player;
        Channel link;
        Record record = new_record();
        try {
            auto [ours, theirs] = Channel::make_pair();
            link = std::move(ours);
            std::vector<Handed> handed{{LINK_VARIABLE, theirs.native()}};
            if (record.is_open()) {
                handed.push_back({RECORD_VARIABLE, record.native()});
            }
            player = start_child(player_environment(base, notes), handed,
                                 hooks != nullptr ? hooks->player_program() : fs::path());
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
        const PlayerEnd end = watch(player, link, record, heard, hooks);
        g_player = 0;
        const bool failed = end.kind != PlayerEnd::Kind::normal && !end.stopping;
        const Verdict verdict = failed ? judge(end, heard, record) : Verdict{};
        if (hooks != nullptr) {
            if (const auto status = hooks->decide(end, heard, blame_of(verdict))) {
                return *status;
            }
        }
        const AfterEnd after = after_end(end, heard, verdict, record, notes, budget);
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
