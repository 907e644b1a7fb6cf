#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "child_process.h"

// A page of memory that the player writes and its watchdog reads: which file each of the
// player's readers has inside a decoder, what sounds, and how a crash came. Written with plain
// stores as things happen (no message, no lock, no wait: the audio thread writes it every
// buffer), and read by the watchdog as it is, above all once the player is gone. It is the
// evidence a file is blamed on: only a failure inside a decoder call on that file bans it.
namespace corvell::watchdog {

// In the player's environment: the page (a descriptor, or a file mapping's handle on Windows).
inline constexpr const char* RECORD_VARIABLE = "CORVELL_WATCHDOG_RECORD";

// The longest path the page holds; a longer one is recorded as too long, and blames nothing.
inline constexpr std::size_t RECORD_PATH_ROOM = 4096;

// The player's threads that call decoders: the engine thread, which loads and seeks tracks, and
// the audio thread, which reads them while it mixes.
enum class Reader : std::uint32_t { engine = 0, audio = 1 };
inline constexpr std::size_t READER_COUNT = 2;

// What a reader is doing.
enum class Activity : std::uint32_t {
    idle = 0,      // no decoder call
    decoding = 1,  // inside a decoder call on its file
    waiting = 2,   // ... which waits for the file's storage to answer
};

// Where the music stands as the person at the shop left it; unknown until the player says.
enum class Listening : std::uint32_t { unknown = 0, stopped = 1, playing = 2, paused = 3 };

// A path with its length; `length` past RECORD_PATH_ROOM means "too long to keep".
struct RecordedPath {
    std::atomic<std::uint32_t> length{0};
    char text[RECORD_PATH_ROOM];

    void set(std::string_view path);
    bool same(std::string_view path) const;
    std::string get() const;  // empty when nothing or too long was recorded
};

// The page's layout. Both processes are the same executable, so they agree on it.
struct RecordPage {
    struct ReaderState {
        std::atomic<std::uint32_t> activity{0};  // Activity
        std::atomic<std::uint32_t> calls{0};     // decoder calls begun: a hang is one call
        RecordedPath file;
    };
    ReaderState readers[READER_COUNT];

    std::atomic<std::uint32_t> sounding{0};         // something plays now
    std::atomic<std::uint32_t> tracks_finished{0};  // tracks that ended by themselves

    std::atomic<std::uint32_t> listening{0};  // Listening
    std::atomic<std::int64_t> place_ms{0};    // where the track was when that was written
    RecordedPath track;                       // the track the listening state is about

    // A crash signal the player caught on its way down.
    std::atomic<std::int32_t> crash_signal{0};
    std::atomic<std::uint32_t> crash_from_outside{0};  // sent by another process
    std::atomic<std::uint32_t> crash_reader{0};  // 1 + the Reader of the thread that crashed; 0
};

// The page, mapped into this process. Closed (unmapped) when destroyed.
class Record {
public:
    Record() = default;
    ~Record();
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;

    // A new page, all zero, for a player to inherit. Throws std::system_error.
    static Record create();
    // The page the watchdog named in the variable `name`, taken out of the environment. An
    // empty record when the variable is missing or names no page of the right size.
    static Record inherited(const char* name);

    bool is_open() const { return _page != nullptr; }
    RecordPage* page() const { return _page; }
    // The handle a child inherits (see start_child).
    NativeHandle native() const { return _handle; }
    void close();

private:
    Record(RecordPage* page, NativeHandle handle) : _page(page), _handle(handle) {}

    RecordPage* _page = nullptr;
    NativeHandle _handle = -1;  // kept open only by the creator
};

// The calling thread is `reader` from now on, for the crash record. The first call on a thread
// also gives its crash handler room of its own (an alternate signal stack; a stack guarantee
// on Windows), so that a decoder that overflows the thread's stack is noted as any crash is.
void set_thread_reader(Reader reader);

// From now on a crash of this process (a fault, an abort; on Windows also the C runtime's
// invalid-parameter and pure-call ends) is noted in `page` on its way down: the signal or
// exception, the reader the crashing thread is, and whether another process sent the signal.
// Call once, before other threads start; `page` must outlive the process.
void note_crashes(RecordPage* page);

// ---- each system's part (player_record_posix.cpp, player_record_windows.cpp)

// Gives the calling thread's crash handler room of its own, once per thread.
void prepare_thread_for_crashes();

}  // namespace corvell::watchdog
