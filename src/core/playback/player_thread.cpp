/*
 * Runs one Player on a thread of its own and hands copies of its state to a listener. Callers
 * append work to a queue under `lock_` and wake the thread; `run` takes the whole queue, executes
 * it in order outside the lock and publishes a view after each piece. Between pieces it ticks the
 * player while a device is open or awaited, or once a track has ended. Stopping refuses new work,
 * lets the queued work finish, then shuts the player down and publishes a last view.
 */
#include "player_thread.h"

#include <future>
#include <utility>

#include "audio_output.h"

namespace corvell {

// The pointer leads into the shared list, so it holds only while some view keeps that list alive.
const Item* PlayerView::current() const {
    if (index < 0 || index >= static_cast<int>(list->size())) {
        return nullptr;
    }
    return &(*list)[static_cast<std::size_t>(index)];
}

PlayerThread::PlayerThread(Listener listener, std::function<void(Player&)> setup)
    : listener_(std::move(listener)) {
    audio_output::prefer_long_server_buffer();  // it sets a variable: before the thread starts
    thread_ = std::thread([this, setup = std::move(setup)]() mutable { run(std::move(setup)); });
}

PlayerThread::~PlayerThread() {
    stop();
}

void PlayerThread::post(std::function<void(Player&)> work) {
    {
        const std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

// Each piece of work is followed by its view: once the next piece runs, that view was handed on.
void PlayerThread::call(std::function<void(Player&)> work) {
    std::promise<void> published;
    {
        const std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        work_.push_back(std::move(work));
        // Capturing the local promise by reference works because this function does not return
        // before it is set.
        work_.push_back([&published](Player&) { published.set_value(); });
    }
    wake_.notify_one();
    published.get_future().wait();
}

// The promise is shared: the work may run after the caller has stopped waiting.
bool PlayerThread::call_within(std::function<void(Player&)> work, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        const std::lock_guard guard(lock_);
        if (stopping_) {
            return false;
        }
        work_.push_back(std::move(work));
        work_.push_back([done](Player&) { done->set_value(); });
    }
    wake_.notify_one();
    return finished.wait_for(limit) == std::future_status::ready;
}

void PlayerThread::stop() {
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A second stop, such as the destructor's after `stop_within`, finds nothing left to join.
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool PlayerThread::stop_within(std::chrono::milliseconds limit) {
    {
        std::unique_lock guard(lock_);
        stopping_ = true;
        wake_.notify_one();
        // The wait releases `lock_`, which the engine thread needs in order to finish.
        if (!ended_signal_.wait_for(guard, limit, [this] { return ended_; })) {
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
            const std::lock_guard guard(lock_);
            track_ended_ = true;
        }
        wake_.notify_one();
    });
    if (setup) {
        setup(player);
    }
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<std::function<void(Player&)>> work;
        bool tick = false;
        {
            std::unique_lock guard(lock_);
            const auto woken = [this] { return stopping_ || track_ended_ || !work_.empty(); };
            const bool ticking = player.needs_ticks();
            if (ticking) {
                // After a long sleep `next_tick` lies in the past, so a device just opened by some
                // work gets its first tick at once.
                wake_.wait_until(guard, next_tick, woken);
            } else {
                wake_.wait(guard, woken);  // only work can change anything now
            }
            // Swapping lets slow work run without the lock, so posting and the audio thread's
            // callback are not held up.
            work.swap(work_);  // when stopping: what was posted before still runs
            tick = std::exchange(track_ended_, false) ||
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
        const std::lock_guard guard(lock_);
        ended_ = true;
    }
    ended_signal_.notify_all();
}

bool PlayerThread::stopping() {
    const std::lock_guard guard(lock_);
    return stopping_;
}

void PlayerThread::publish(const Player& player) {
    PlayerView view;
    // Views compare their lists by pointer, so an unchanged version must reuse the old pointer or
    // every publish would count as a change.
    view.list = player.items_version() == published_version_
                    ? published_.list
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
    if (listener_.ticked) {
        listener_.ticked(player);
    }
    if (view == published_) {
        return;
    }
    published_ = view;
    published_version_ = player.items_version();
    if (listener_.changed) {
        listener_.changed(view);
    }
}

}  // namespace corvell
