#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "playlist.h"

namespace corvell {

inline constexpr std::string_view REPEAT_ALL = "all";
inline constexpr std::string_view REPEAT_ONE = "one";
inline constexpr std::string_view REPEAT_OFF = "off";  // any other text behaves the same

// The problems the engine leaves in `error` for the user.
inline constexpr std::string_view NO_MUSIC = "This folder has no music in it.";
inline constexpr std::string_view NO_DEVICE =
    "No sound device was found. Check the speakers, then press Play.";
inline constexpr std::string_view NOTHING_PLAYABLE =
    "None of the files in this folder could be played. Try another folder.";

// The waits between attempts to bring back a device that is missing or was lost.
inline constexpr std::array<std::chrono::seconds, 4> DEVICE_RETRY = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
    std::chrono::seconds(10)};

// Plays a track list through the audio output with repeat and shuffle. Its rule: one bad
// track never stops the music. Missing and unplayable tracks are skipped and remembered;
// playback stops only when no track of the list can be played.
//
// Single-threaded: every call comes from one thread, the engine thread (`PlayerThread`), which
// also calls `tick` while `needs_ticks` says so. The change callback runs synchronously inside
// the call that caused it. While a track plays, the one that follows it is queued in the
// output, which starts it the moment the first ends; `tick` then catches up with it. The device
// is closed whenever nothing sounds (an open device wakes the PC many times a second even when
// it only mixes silence), once the sound server has played what it was given; paused on an
// output that holds the sound (our own stream), it stays open and costs nothing. Pause keeps the
// track's place. `tick` also brings back a device that was missing or lost, with back-off,
// resuming the music unless the user paused or stopped it.
class Player {
public:
    using Callback = std::function<void()>;

    // `on_track_finished` runs on the audio thread when a track ends by itself, and when the
    // device goes away while nothing ticks. It must only notify (for instance post a `tick` to
    // the engine thread); it must not call into the player.
    explicit Player(Callback on_change = {}, Callback on_track_finished = {});
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool init();
    void shutdown();

    void set_items(std::vector<Item> list);
    // Music before the folder is read (after a restart, the track that was playing): a list of
    // `item` alone, played from `place` at once, or held there paused when `sounding` is false.
    // At the end of the track it plays again rather than fall silent; Next and Previous wait for
    // the list. `complete_items` brings the whole list.
    void set_first_track(Item item, bool sounding, double place);
    // The whole list, of which only the current track was known: that track goes on without a
    // break, now at its place in `list`, and the tracks after it follow as `list` orders them
    // (with shuffle, in a fresh random order). Without a first track, or when `list` lacks it,
    // the same as set_items, the music going on from the start of the new list.
    void complete_items(std::vector<Item> list);
    // Files found missing after the list was set: position and path, as the list had them.
    void mark_missing(const std::vector<std::pair<std::size_t, std::string>>& found);
    // Whether the list holds only the first track, the folder not read yet.
    bool partial() const { return _partial; }
    // Files never to be played, in this list or any later one: each brought the program down
    // once. They are shown as unplayable.
    void ban_files(std::set<std::string> paths);
    void set_shuffle(bool on);
    const Item* current() const;  // null when `index` is outside the list

    // Plays `position` (else the current track, else the first), from `from` seconds.
    bool play(std::optional<int> position = std::nullopt, double from = 0.0);
    // Stands paused at `place` seconds into `position` (or the next playable track, from its
    // start), with the device closed, as after Pause once the device rested.
    void hold(int position, double place);
    // Where the track stands, in seconds: what was heard of it; 0 when stopped.
    double place() const;
    bool next();
    bool prev();
    void pause();
    void resume();
    bool toggle();
    void stop();
    void set_volume(double value);
    void tick();

    // Read-only views of the internals, for the owner and the tests.
    bool ready() const { return _ready; }
    const std::vector<int>& order() const { return _order; }
    const std::set<int>& bad() const { return _bad; }
    // Whether `tick` has anything to do: a device is open (a track may end, stall or be lost;
    // a resting one is to close) and not paused holding its sound, or one is awaited.
    // Otherwise only a call, or the audio thread's notice of a lost device, changes anything.
    bool needs_ticks() const;
    // Changes whenever `items` did (a new list, a file found missing or back).
    std::uint64_t items_version() const { return _items_version; }
    // Changes with every new list.
    std::uint64_t list_number() const { return _list_number; }

    std::vector<Item> items;  // replace through set_items, which resets the order
    int index = -1;           // kept when playback stops, so Play starts that track again
    std::string repeat{REPEAT_ALL};
    bool shuffle = false;
    double volume = 0.6;   // assign directly only before the output is up; else set_volume
    bool playing = false;  // a track was started and not stopped (also while paused)
    bool paused = false;
    std::string error;  // the last problem meant for the user; empty when none

private:
    using Clock = std::chrono::steady_clock;

    bool _open_output();
    void _await_device(Clock::time_point now);
    void _retry_device(Clock::time_point now);
    void _lose_device(Clock::time_point now);
    void _rest_output();
    void _close_output();
    bool _wake_output();
    bool _start(int position, int tries = 0, double from = 0.0);
    bool _start_track(int position, double from);
    bool _stalled();
    void _skip_stalled();
    void _note_decoder_failure();
    void _queue_follower();
    int _follower() const;
    void _drop_queue();
    bool _catch_up();
    bool _playable(int position) const;
    int _first_index() const;
    // `wrap`: whether the end of the order goes round to its start.
    int _next_index(int from, bool wrap);
    int _next_index(int from) { return _next_index(from, repeat == REPEAT_ALL); }
    int _next_index() { return _next_index(index); }
    int _prev_index() const;
    int _order_slot(int position) const;  // where `position` stands in `_order`, or -1
    void _rebuild_order();
    void _set_order(std::vector<int> order);
    void _put_first(int position);  // moves `position` to the front of the order
    void _take_list(std::vector<Item> list);
    void _notify() const;

    bool _ready = false;
    bool _partial = false;          // set_first_track's list: the folder is still being read
    int _pending_steps = 0;         // Next (+1) and Previous (-1) pressed meanwhile
    bool _awaiting_device = false;  // play again once the device is back
    std::size_t _retry_step = 0;
    Clock::time_point _retry_at{};
    double _resume_at = -1.0;  // where a paused track goes on after the device rested
    // Nothing more is mixed, and the device waits for the sound server to play what it holds.
    bool _resting = false;
    std::uint64_t _rest_from = 0;  // the frames the device had mixed when it began to rest
    Clock::time_point _rest_since{};
    int _queued = -1;               // the track the output starts when this one ends
    bool _queue_tried = false;      // whether this track's follower was chosen (queued or not)
    std::string _queued_repeat;     // the repeat mode `_queued` was chosen under
    std::vector<int> _order;        // playing order: a permutation of the positions of `items`
    std::vector<int> _slot;         // inverse of `_order`: _order[_slot[p]] == p
    std::set<int> _bad;             // positions found missing or unplayable since the list was set
    std::set<std::string> _banned;  // paths that are bad in every list
    std::uint64_t _items_version = 0;
    std::uint64_t _list_number = 0;
    Callback _on_change;
    Callback _on_track_finished;
    static std::uint32_t _new_seed();
    std::mt19937 _random{_new_seed()};
};

}  // namespace corvell
