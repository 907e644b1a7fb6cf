#include "watchdog_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace corvell::watchdog {

// Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable; a newline becomes "%0A" and '%'
// itself "%25". When the room runs out, what was already written stays in `out`, and the caller
// gets no length for it.
std::optional<std::size_t> encode_into(std::string_view text, char* out, std::size_t room) {
    constexpr char HEX[] = "0123456789ABCDEF";
    std::size_t used = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool escaped = byte < 0x20 || byte == 0x7F || c == '%';
        // `used` never exceeds `room`, so the subtraction cannot wrap; an escape is written whole
        // or not at all.
        if (room - used < (escaped ? 3u : 1u)) {
            return std::nullopt;
        }
        if (escaped) {
            out[used++] = '%';
            out[used++] = HEX[byte >> 4];
            out[used++] = HEX[byte & 0xF];
        } else {
            out[used++] = c;
        }
    }
    return used;
}

std::string encode(std::string_view text) {
    // Three bytes for one is the worst case, so encode_into always fits here and its result can be
    // dereferenced unchecked.
    std::string out(text.size() * 3, '\0');
    out.resize(*encode_into(text, out.data(), out.size()));
    return out;
}

std::string decode(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts only with two uppercase hex digits after the '%'; otherwise the '%' is
        // kept as it stands. "%0A" gives 0 * 16 + 10, a newline, while "%0a" and a trailing "%4"
        // come out unchanged.
        const int high = i + 2 < text.size() && text[i] == '%' ? digit(text[i + 1]) : -1;
        const int low = high >= 0 ? digit(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// Indexed by the numeric value of Listening in format_notes and searched for that index in
// parse_notes, so the order must follow the enum.
constexpr std::string_view LISTENING_NAMES[] = {"unknown", "stopped", "playing", "paused"};

}  // namespace

void note_where_the_music_stands(RestartNotes& notes, const RecordPage& record) {
    notes.track = record.track.get();
    const std::uint32_t listening = record.listening.load();
    // The record holds a bare number; one past `paused` becomes unknown here, because format_notes
    // uses the value as an array index.
    notes.listening = listening <= static_cast<std::uint32_t>(Listening::paused)
                          ? static_cast<Listening>(listening)
                          : Listening::unknown;
    notes.place = static_cast<double>(record.place_ms.load()) / 1000.0;
}

// One line each: "bad PATH" for every file never to be played again, "track PATH",
// "listening STATE" and "place SECONDS" for where the music stood.
std::string format_notes(const RestartNotes& notes) {
    std::string text = "restarted\n";
    for (const std::string& path : notes.bad) {
        text += "bad " + encode(path) + "\n";
    }
    if (!notes.track.empty()) {
        text += "track " + encode(notes.track) + "\n";
    }
    text += "listening ";
    text += LISTENING_NAMES[static_cast<std::size_t>(notes.listening)];
    // The place travels as whole milliseconds, which parse_notes divides by 1000 again: 12.3456 s
    // is written as 12346 and read back as 12.346.
    text += "\nplace " + std::to_string(std::lround(notes.place * 1000)) + "\n";
    return text;
}

// Lines that match nothing are passed over, and a field without a usable line keeps its default.
// "bad" lines beyond MAX_NOTED_FILES are dropped, and a repeated "track" line replaces the one
// before.
RestartNotes parse_notes(std::string_view text) {
    RestartNotes notes;
    for_each_line(text, MAX_LINE, [&](std::string_view line) {
        if (line == "restarted") {
            notes.restarted = true;
        } else if (line.starts_with("bad ") && notes.bad.size() < MAX_NOTED_FILES) {
            notes.bad.push_back(decode(line.substr(4)));
        } else if (line.starts_with("track ")) {
            notes.track = decode(line.substr(6));
        } else if (line.starts_with("listening ")) {
            const auto name =
                std::find(std::begin(LISTENING_NAMES), std::end(LISTENING_NAMES), line.substr(10));
            if (name != std::end(LISTENING_NAMES)) {
                notes.listening = static_cast<Listening>(name - std::begin(LISTENING_NAMES));
            }
        } else if (line.starts_with("place ")) {
            long long milliseconds = 0;
            const std::string_view digits = line.substr(6);
            const auto [end, failure] =
                std::from_chars(digits.data(), digits.data() + digits.size(), milliseconds);
            // The number must fill the whole rest of the line: "12x", a negative value or one too
            // large for long long leaves the place as it was.
            if (failure == std::errc() && end == digits.data() + digits.size() &&
                milliseconds >= 0) {
                notes.place = static_cast<double>(milliseconds) / 1000.0;
            }
        }
    });
    return notes;
}

void Heard::take(std::string_view bytes) {
    _last = Clock::now();
    _lines.take(bytes, [this](std::string_view line) { apply(line); });
}

// Any line is a sign of life; "beat" says nothing more.
void Heard::apply(std::string_view line) {
    if (line == "closing") {
        _closing = true;
    } else if (line == "running") {
        _running = true;
    }
}

// A reader whose count of calls stays put while it is inside a call is in that one call. A call
// first seen now began after the last look: the memory seen then is from before it.
void Heard::look(const RecordPage& record, Clock::time_point now, Usage usage) {
    const auto memory_before = _memory;
    if (usage.cpu) {
        _cpu = usage.cpu;
    }
    if (usage.memory) {
        _memory = usage.memory;
        if (_running && !_memory_when_up) {
            _memory_when_up = usage.memory;
        }
    }
    _stopped = usage.stopped;
    for (std::size_t reader = 0; reader < READER_COUNT; ++reader) {
        const auto& state = record.readers[reader];
        const std::uint32_t number = state.calls.load();
        Call& call = _calls[reader];
        if (state.activity.load() == static_cast<std::uint32_t>(Activity::idle)) {
            call.since.reset();
        } else if (!call.since || call.number != number) {
            call = {number, now, usage.cpu, memory_before ? memory_before : usage.memory};
        }
    }
    _finished = _finished || record.tracks_finished.load() != 0;
    const bool sounding = record.sounding.load() != 0;
    if (sounding && !_sounding_since) {
        _sounding_since = now;
    } else if (!sounding && _sounding_since) {
        _played += now - *_sounding_since;
        _sounding_since.reset();
    }
}

Heard::Clock::duration Heard::in_one_call(Reader reader, Clock::time_point now) const {
    const Call& call = _calls[static_cast<std::size_t>(reader)];
    return call.since ? now - *call.since : Clock::duration{};
}

std::chrono::milliseconds Heard::cpu_in_one_call(Reader reader) const {
    const Call& call = _calls[static_cast<std::size_t>(reader)];
    return call.since && call.cpu_since && _cpu ? *_cpu - *call.cpu_since
                                                : std::chrono::milliseconds{};
}

std::uint64_t Heard::growth(std::optional<std::uint64_t> from, std::optional<std::uint64_t> to) {
    // Memory that shrank counts as no growth; the unsigned subtraction would otherwise wrap to a
    // huge number.
    return from && to && *to > *from ? *to - *from : 0;
}

std::uint64_t Heard::memory_in_one_call(Reader reader) const {
    const Call& call = _calls[static_cast<std::size_t>(reader)];
    return call.since ? growth(call.memory_before, _memory) : 0;
}

std::uint64_t Heard::memory_since_up() const {
    return growth(_memory_when_up, _memory);
}

Heard::Clock::duration Heard::played_until(Clock::time_point now) const {
    return _played + (_sounding_since ? now - *_sounding_since : Clock::duration{});
}

}  // namespace corvell::watchdog
