/*
 * Keeps one Player confined to a single engine thread. Callers append closures to a queue under
 * _lock and signal _wake; the run loop swaps the queue out, runs the pieces unlocked in the order
 * posted, and publishes a view after each. Ticks come from the same loop, by deadline or when the
 * audio callback flags a finished track. Stopping refuses new work, then the loop shuts the player
 * down and sets _ended.
 */
#include "player_thread.h"

#include <future>
#include <utility>

#include "audio_output.h"

namespace corvell {

const Item* PlayerView::current() const {
    // The size is cast to int so that both sides compare signed. An empty list gives null even for
    // index 0, since 0 >= 0.
    if (index < 0 || index >= static_cast<int>(list->size())) {
        return nullptr;
    }
    return &(*list)[static_cast<std::size_t>(index)];
}

PlayerThread::PlayerThread(Listener listener, std::function<void(Player&)> setup)
    : _listener(std::move(listener)) {
    audio_output::prefer_long_server_buffer();  // it sets a variable: before the thread starts
    _thread = std::thread([this, setup = std::move(setup)]() mutable { run(std::move(setup)); });
}

PlayerThread::~PlayerThread() {
    stop();
}

void PlayerThread::post(std::function<void(Player&)> work) {
    {
        const std::lock_guard guard(_lock);
        if (_stopping) {
            return;
        }
        _work.push_back(std::move(work));
    }
    _wake.notify_one();
}

// Each piece of work is followed by its view: once the next piece runs, that view was handed on.
void PlayerThread::call(std::function<void(Player&)> work) {
    // Lives on this stack, so the reference captured below relies on the unbounded wait. Calling
    // this from the engine thread would deadlock, as the thread would wait for itself.
    std::promise<void> published;
    {
        const std::lock_guard guard(_lock);
        if (_stopping) {
            return;
        }
        // Both pieces go in under one lock, so no other caller's work can come between them.
        _work.push_back(std::move(work));
        _work.push_back([&published](Player&) { published.set_value(); });
    }
    _wake.notify_one();
    published.get_future().wait();
}

// The promise is shared: the work may run after the caller has stopped waiting.
bool PlayerThread::call_within(std::function<void(Player&)> work, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        const std::lock_guard guard(_lock);
        if (_stopping) {
            // Here the work was never queued; after a timeout below it still is.
            return false;
        }
        _work.push_back(std::move(work));
        _work.push_back([done](Player&) { done->set_value(); });
    }
    _wake.notify_one();
    return finished.wait_for(limit) == std::future_status::ready;
}

void PlayerThread::stop() {
    {
        const std::lock_guard guard(_lock);
        _stopping = true;
    }
    _wake.notify_one();
    // Makes a repeated stop harmless, such as the destructor's after an explicit one.
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool PlayerThread::stop_within(std::chrono::milliseconds limit) {
    {
        std::unique_lock guard(_lock);
        _stopping = true;
        _wake.notify_one();
        // The wait releases _lock, which the engine thread needs to set _ended.
        if (!_ended_signal.wait_for(guard, limit, [this] { return _ended; })) {
            return false;
        }
    }
    stop();
    return true;
}

// The engine thread. The player lives here, and is shut down here.
void PlayerThread::run(std::function<void(Player&)> setup) {
    Player player({}, [this] {
        // Audio thread: a track ended by itself. Only wake the engine thread.
        {
            const std::lock_guard guard(_lock);
            _track_ended = true;
        }
        _wake.notify_one();
    });
    if (setup) {
        setup(player);
    }
    // Already due, so the first round that needs ticks does not wait ENGINE_TICK.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<std::function<void(Player&)>> work;
        bool tick = false;
        {
            std::unique_lock guard(_lock);
            const auto woken = [this] { return _stopping || _track_ended || !_work.empty(); };
            const bool ticking = player.needs_ticks();
            if (ticking) {
                _wake.wait_until(guard, next_tick, woken);
            } else {
                _wake.wait(guard, woken);  // only work can change anything now
            }
            // Emptying the queue in one swap lets pieces run without _lock, so a piece may itself
            // post; that work waits for the next round.
            work.swap(_work);  // when stopping: what was posted before still runs
            // The exchange comes first so the flag is cleared even when the deadline has passed
            // too. A track end ticks early: due at 250 ms but ended at 100, it ticks then and the
            // next is due about 350.
            tick = std::exchange(_track_ended, false) ||
                   (ticking && std::chrono::steady_clock::now() >= next_tick);
        }
        for (auto& piece : work) {
            piece(player);
            publish(player);
        }
        if (stopping()) {
            break;
        }
        if (tick) {
            player.tick();
            next_tick = std::chrono::steady_clock::now() + ENGINE_TICK;
        }
        publish(player);
    }
    player.shutdown();
    publish(player);
    audio_output::release_thread();
    {
        const std::lock_guard guard(_lock);
        // Set only after shutdown and the last view, so a waiter that sees it knows both are done.
        _ended = true;
    }
    _ended_signal.notify_all();
}

bool PlayerThread::stopping() {
    // Takes _lock itself, so it must not be called with it held.
    const std::lock_guard guard(_lock);
    return _stopping;
}

void PlayerThread::publish(const Player& player) {
    PlayerView view;
    // View equality compares this pointer, not the tracks, so a new list version counts as a
    // change even with equal contents.
    view.list = player.items_version() == _published_version
                    ? _published.list
                    : std::make_shared<const std::vector<Item>>(player.items);
    view.list_number = player.list_number();
    view.partial = player.partial();
    view.index = player.index;
    view.playing = player.playing;
    view.paused = player.paused;
    view.ready = player.ready();
    view.error = player.error;
    view.bad = player.bad();
    view.repeat = player.repeat;
    view.shuffle = player.shuffle;
    view.volume = player.volume;
    // Runs before the comparison, so it is called even when the view is unchanged.
    if (_listener.ticked) {
        _listener.ticked(player);
    }
    if (view == _published) {
        return;
    }
    _published = view;
    _published_version = player.items_version();
    if (_listener.changed) {
        _listener.changed(view);
    }
}

}  // namespace corvell
