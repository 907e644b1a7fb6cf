#include "player_link.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "child_process.h"
#include "logging.h"

namespace corvell::watchdog {

namespace {

// Lines the watchdog has not taken yet; past this, new ones are dropped.
constexpr std::size_t MAX_UNSENT = 4096;

Channel g_link;        // set once by connect, before other threads start
Record g_record;       // likewise
std::mutex g_sending;  // one line at a time on the stream
std::string g_unsent;  // guarded by g_sending: the start of a line the stream did not take
RestartNotes g_notes;
bool g_linked = false;  // set once by connect: a watchdog started this player

// Writes what waits, as far as the stream takes it now. Called with g_sending held.
void flush() {
    if (const auto written = g_link.write_now(g_unsent)) {
        g_unsent.erase(0, *written);
    } else {
        g_unsent.clear();
        g_link.close();
        get_logger("watchdog")->error("[ERROR] The watchdog has ended.");
    }
}

// A watchdog that does not read (stopped, busy) fills the stream: what it did not take waits in
// g_unsent, and lines that do not fit there are dropped (beats: one says what many would).
void send(std::string_view line) {
    const std::lock_guard guard(g_sending);
    if (g_link.is_open() && !g_unsent.empty()) {
        flush();
    }
    if (g_link.is_open() && g_unsent.size() + line.size() <= MAX_UNSENT) {
        g_unsent += line;
        flush();
    }
}

RecordPage* page() {
    return g_record.page();
}

}  // namespace

bool is_player() {
    return std::getenv(LINK_VARIABLE) != nullptr;
}

void connect() {
    g_notes = parse_notes(take_variable(NOTES_VARIABLE));
    g_link = Channel::inherited(LINK_VARIABLE);
    g_linked = g_link.is_open();
    g_record = Record::inherited(RECORD_VARIABLE);
    note_crashes(g_record.page());
    beat();
}

const RestartNotes& restart_notes() {
    return g_notes;
}

bool watchdog_lost() {
    const std::lock_guard guard(g_sending);
    return g_linked && !g_link.is_open();
}

RestartNotes notes_to_go_on() {
    RestartNotes notes;
    notes.restarted = true;
    notes.bad = g_notes.bad;
    if (const RecordPage* record = page()) {
        note_where_the_music_stands(notes, *record);
    }
    return notes;
}

void beat() {
    send("beat\n");
}

void closing() {
    send("closing\n");
}

void running() {
    send("running\n");
}

void decoding(Reader reader, std::string_view path) {
    set_thread_reader(reader);
    if (RecordPage* record = page()) {
        auto& state = record->readers[static_cast<std::size_t>(reader)];
        state.activity.store(static_cast<std::uint32_t>(Activity::idle));
        if (!state.file.same(path)) {
            state.file.set(path);
        }
        state.calls.fetch_add(1);
        state.activity.store(static_cast<std::uint32_t>(Activity::decoding));
    }
}

void decoded(Reader reader) {
    if (RecordPage* record = page()) {
        record->readers[static_cast<std::size_t>(reader)].activity.store(
            static_cast<std::uint32_t>(Activity::idle));
    }
}

void waiting(Reader reader, bool waiting) {
    if (RecordPage* record = page()) {
        auto& activity = record->readers[static_cast<std::size_t>(reader)].activity;
        // Only inside a decoder call: the storage asked outside one blames nothing anyway.
        auto expected =
            static_cast<std::uint32_t>(waiting ? Activity::decoding : Activity::waiting);
        activity.compare_exchange_strong(
            expected, static_cast<std::uint32_t>(waiting ? Activity::waiting : Activity::decoding));
    }
}

void sounding(bool sounding) {
    if (RecordPage* record = page()) {
        record->sounding.store(sounding ? 1 : 0);
    }
}

void finished() {
    if (RecordPage* record = page()) {
        record->tracks_finished.fetch_add(1);
    }
}

void listening(Listening state, std::string_view track, double place) {
    if (RecordPage* record = page()) {
        record->listening.store(static_cast<std::uint32_t>(state));
        if (!record->track.same(track)) {
            record->track.set(track);
        }
        const double milliseconds = std::isfinite(place) ? std::clamp(place, 0.0, 1e12) * 1000 : 0;
        record->place_ms.store(static_cast<std::int64_t>(milliseconds));
    }
}

}  // namespace corvell::watchdog
