#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"
#include "player_record.h"

// What both of the program's processes keep to: the player tells its watchdog, one line per
// message on a stream, that its UI loop runs ("beat", "running", "closing"), and what its
// readers and its sound do in its record (player_record.h); a watchdog that starts a player
// again hands it notes on what the one before left behind. Plain data and text: no thread of
// its own.
namespace corvell::watchdog {

// In the player's environment: the stream it reports on (a descriptor, or a handle on Windows).
inline constexpr const char* LINK_VARIABLE = "CORVELL_WATCHDOG_LINK";
// In a restarted player's environment: what the one before it left behind (see RestartNotes).
inline constexpr const char* NOTES_VARIABLE = "CORVELL_WATCHDOG_NOTES";

// How often the player's UI loop beats.
inline constexpr std::chrono::seconds BEAT_INTERVAL{1};

// A line longer than this is not ours; it is dropped whole.
inline constexpr std::size_t MAX_LINE = 16 * 1024;
// The most files a restarted player is told about: the environment has room for them.
inline constexpr std::size_t MAX_NOTED_FILES = 64;

// Paths travel with '%' and control characters as %XX, so any name fits on one line.
std::string encode(std::string_view text);
// The same into `out`, which has room for `room` bytes, without allocating: the bytes written,
// or nothing when they do not fit.
std::optional<std::size_t> encode_into(std::string_view text, char* out, std::size_t room);
std::string decode(std::string_view text);

// What a watchdog hands to a player it started again after a failure.
struct RestartNotes {
    bool restarted = false;
    std::vector<std::string> bad;  // files that brought a player down, never to be played
    // Where the music stood: the track (empty: none), as the person had left it (unknown: start
    // as usual), and the place in it, in seconds. A track among `bad` is gone on from.
    std::string track;
    Listening listening = Listening::unknown;
    double place = 0.0;
};

// Where the music stands in `record`, into `notes` (track, listening state, place).
void note_where_the_music_stands(RestartNotes& notes, const RecordPage& record);

std::string format_notes(const RestartNotes& notes);
RestartNotes parse_notes(std::string_view text);

// What the watchdog heard from its player, read from the stream as it comes, and seen in its
// record.
class Heard {
public:
    using Clock = std::chrono::steady_clock;

    // Takes bytes from the stream, whatever pieces they come in.
    void take(std::string_view bytes);
    // Looks at the player's record as it is now, and at what the system says the player uses
    // (what it does not tell, the last known stands).
    void look(const RecordPage& record, Clock::time_point now = Clock::now(), Usage usage = {});

    // How long `reader` has been inside the one decoder call it is in now; zero when in none.
    Clock::duration in_one_call(Reader reader, Clock::time_point now) const;
    // The processor time the player used meanwhile, as far as it was seen: a decoder that
    // spins uses it, a process that was stopped or waits does not.
    std::chrono::milliseconds cpu_in_one_call(Reader reader) const;
    // How much the player's memory grew since just before that call began, as far as seen.
    std::uint64_t memory_in_one_call(Reader reader) const;
    // How much it grew since the player was up (a leak shows here).
    std::uint64_t memory_since_up() const;
    std::optional<std::uint64_t> memory() const { return _memory; }  // the last seen
    bool stopped() const { return _stopped; }         // stopped from outside at the last look
    bool finished() const { return _finished; }       // a track ended by itself, at least once
    bool closing() const { return _closing; }         // a normal end has begun
    bool running() const { return _running; }         // the lock is held and the window shown
    Clock::time_point last() const { return _last; }  // when the player last said anything
    // How long something has sounded until `now`.
    Clock::duration played_until(Clock::time_point now) const;

private:
    void apply(std::string_view line);

    struct Call {
        std::uint32_t number = 0;  // the reader's count of calls when this one was first seen
        std::optional<Clock::time_point> since;  // empty while no call is under way
        std::optional<std::chrono::milliseconds> cpu_since;
        std::optional<std::uint64_t> memory_before;  // at the look before it was first seen
    };

    static std::uint64_t growth(std::optional<std::uint64_t> from, std::optional<std::uint64_t> to);

    LineReader _lines{MAX_LINE};
    Call _calls[READER_COUNT];
    std::optional<std::chrono::milliseconds> _cpu;  // the last processor time seen
    std::optional<std::uint64_t> _memory;           // the last memory seen
    std::optional<std::uint64_t> _memory_when_up;   // the first seen once it ran
    bool _stopped = false;
    bool _finished = false;
    bool _closing = false;
    bool _running = false;
    Clock::time_point _last = Clock::now();
    Clock::duration _played{};  // with something sounding, before _sounding_since
    std::optional<Clock::time_point> _sounding_since;
};

}  // namespace corvell::watchdog
