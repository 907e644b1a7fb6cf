#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "player_engine.h"

namespace corvell {

// What the owner's thread sees of the player: a copy made on the engine thread whenever it
// changed. The list is shared, and copied only when it changed.
struct PlayerView {
    std::shared_ptr<const std::vector<Item>> list = std::make_shared<const std::vector<Item>>();
    std::uint64_t list_number = 0;  // a new list, not only new marks on the same one
    bool partial = false;           // only the first track is known: the folder is being read
    int index = -1;
    bool playing = false;
    bool paused = false;
    bool ready = false;
    std::string error;
    std::set<int> bad;
    std::string repeat;
    bool shuffle = false;
    double volume = 0.0;

    const std::vector<Item>& items() const { return *list; }
    const Item* current() const;  // null when `index` is outside the list
    bool operator==(const PlayerView& other) const = default;
};

// How often the engine thread ticks while a device is open or awaited and nothing else wakes
// it. With neither (paused or stopped once the device rested) it sleeps until work comes.
inline constexpr std::chrono::milliseconds ENGINE_TICK{250};

// The player on a thread of its own, the engine thread: everything that reads a music file or
// waits for the sound library (loads, the follower queued ahead, existence checks, the tick
// that moves the list on) happens there, never on the owner's thread (the window's), which only
// posts work and receives views. The thread ticks the player every ENGINE_TICK while the player has
// use for it, and at once when a track ends, so that the next one is queued without waiting
// for anyone.
class PlayerThread {
public:
    struct Listener {
        // Engine thread: the view changed. Must only notify (post to the owner's thread).
        std::function<void(const PlayerView& view)> changed;
        // Engine thread, after every tick and every piece of work: may read the player.
        std::function<void(const Player& player)> ticked;
    };

    // `setup` runs first on the engine thread, with the player not yet started.
    PlayerThread(Listener listener, std::function<void(Player&)> setup = {});
    // Shuts the player down on its thread and waits for that.
    ~PlayerThread();
    PlayerThread(const PlayerThread&) = delete;
    PlayerThread& operator=(const PlayerThread&) = delete;

    // Runs `work` with the player on the engine thread, after what was posted before.
    void post(std::function<void(Player&)> work);
    // The same, and waits until it has run and its view was handed to the listener.
    void call(std::function<void(Player&)> work);
    // The same, waiting up to `limit`: false when the engine thread has not run it by then (it
    // waits on storage that does not answer); it may run later.
    bool call_within(std::function<void(Player&)> work, std::chrono::milliseconds limit);
    // Shuts the player down (the sound stops) and ends the thread; waits for both.
    void stop();
    // The same, waiting up to `limit`: false when the thread has not ended by then. It is left
    // running then, and the caller ends the process at once (destroying this object would wait).
    bool stop_within(std::chrono::milliseconds limit);
    bool stopped() const { return !_thread.joinable(); }

private:
    void run(std::function<void(Player&)> setup);
    void publish(const Player& player);
    bool stopping();

    Listener _listener;
    std::mutex _lock;
    std::condition_variable _wake;
    std::vector<std::function<void(Player&)>> _work;  // guarded by _lock
    bool _track_ended = false;                        // guarded by _lock
    bool _stopping = false;                           // guarded by _lock
    bool _ended = false;                              // guarded by _lock: the thread is done
    std::condition_variable _ended_signal;
    // Engine thread only: what was published last, and the list's version then.
    PlayerView _published;
    std::uint64_t _published_version = 0;
    std::thread _thread;
};

}  // namespace corvell
