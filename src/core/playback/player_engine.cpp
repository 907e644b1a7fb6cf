#include "player_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <utility>

#include <openssl/rand.h>

#include "audio_output.h"
#include "logging.h"

namespace corvell {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("player_engine");
    return *logger;
}

// How long before a track ends the one that follows it is opened and queued. Opening it late
// means a file removed or replaced meanwhile is seen as it is when its turn comes.
constexpr double QUEUE_AHEAD = 3.0;

// How much sound the decoder may be asked for while the track's place stands still, without its
// end, before the track is skipped: 5 s at the device's own rate.
constexpr std::uint64_t STALL_SECONDS = 5;

// How much silence the device mixes after the music stops before it closes: enough to push
// the sound server's buffer (250 ms asked for) and its sink's out to the speakers. Closing
// sooner drops the end of the last track, and a paused track would go on after sound that
// was never heard.
constexpr double PLAY_OUT_SECONDS = 0.5;
// The longest wait for that, for a device that stopped taking sound.
constexpr auto PLAY_OUT_LIMIT = std::chrono::seconds(2);

// Presses of Next or Previous kept while the list is partial, to be done once it is complete.
constexpr int MAX_PENDING_STEPS = 10;

double clamp_volume(double value) {
    return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

}  // namespace

// OpenSSL's generator, not std::random_device: GCC 12's libstdc++ reads that through
// arc4random, which would raise the one-file Linux program's glibc floor to 2.36.
std::uint32_t Player::_new_seed() {
    std::uint32_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
        seed = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
    }
    return seed;
}

Player::Player(Callback on_change, Callback on_track_finished)
    : _on_change(std::move(on_change)), _on_track_finished(std::move(on_track_finished)) {
    audio_output::prefer_long_server_buffer();
}

Player::~Player() {
    shutdown();
}

bool Player::init() {
    if (_ready) {
        return true;
    }
    if (_open_output()) {
        error.clear();
    } else {
        log().warn("mixer init failed: {}", loggable(audio_output::error()));
        error = NO_DEVICE;
        _await_device(Clock::now());
    }
    return _ready;
}

void Player::shutdown() {
    _awaiting_device = false;
    if (_ready) {
        _close_output();
    }
}

bool Player::_open_output() {
    if (!audio_output::open(_on_track_finished)) {
        return false;
    }
    audio_output::set_volume(clamp_volume(volume));
    _ready = true;
    return true;
}

// Music was wanted but no device could be opened: look again on later ticks.
void Player::_await_device(Clock::time_point now) {
    _awaiting_device = true;
    _retry_step = 0;
    _retry_at = now + DEVICE_RETRY[0];
}

// One quiet attempt per due tick, with back-off; the user's text stays meanwhile.
void Player::_retry_device(Clock::time_point now) {
    if (!_awaiting_device || now < _retry_at) {
        return;
    }
    if (!_open_output()) {
        _retry_step = std::min(_retry_step + 1, DEVICE_RETRY.size() - 1);
        _retry_at = now + DEVICE_RETRY[_retry_step];
        return;
    }
    log().info("The sound device is back; the music goes on.");
    _awaiting_device = false;
    error.clear();
    play();
}

void Player::_lose_device(Clock::time_point now) {
    log().warn("The sound device was lost; the music goes on when it is back.");
    _catch_up();
    const bool sounding = playing && !paused;
    _close_output();
    playing = false;
    paused = false;
    error = NO_DEVICE;
    if (sounding) {
        _await_device(now);
    }
    _notify();
}

// Called while nothing more is mixed: closes the device once the sound server has played
// what it holds.
void Player::_rest_output() {
    _catch_up();
    if (!_ready) {
        return;
    }
    const std::uint64_t mixed = audio_output::mixed_frames();
    const auto now = Clock::now();
    if (!_resting) {
        _resting = true;
        _rest_from = mixed;
        _rest_since = now;
        return;
    }
    const auto play_out = static_cast<std::uint64_t>(PLAY_OUT_SECONDS * audio_output::frame_rate());
    if (mixed - _rest_from >= play_out || now - _rest_since >= PLAY_OUT_LIMIT) {
        _close_output();
    }
}

void Player::_close_output() {
    audio_output::close();
    _ready = false;
    _resting = false;
    _queued = -1;
}

// Music is wanted now: a resting device still holds silence that would play first.
bool Player::_wake_output() {
    if (_resting) {
        _close_output();
    }
    return init();
}

void Player::set_items(std::vector<Item> list) {
    stop();
    _take_list(std::move(list));
    index = -1;
    _rebuild_order();
}

// A new list: nothing of the last one's marks, its order or its waiting presses stays.
void Player::_take_list(std::vector<Item> list) {
    items = std::move(list);
    ++_items_version;
    ++_list_number;
    _partial = false;
    _pending_steps = 0;
    _bad.clear();
    for (std::size_t position = 0; position < items.size(); ++position) {
        if (_banned.contains(items[position].path)) {
            _bad.insert(static_cast<int>(position));
        }
    }
}

void Player::set_first_track(Item item, bool sounding, double place) {
    std::vector<Item> alone;
    alone.push_back(std::move(item));
    set_items(std::move(alone));
    _partial = true;
    if (sounding) {
        play(0, place);
    } else {
        hold(0, place);
    }
}

void Player::complete_items(std::vector<Item> list) {
    _catch_up();
    _drop_queue();  // the track itself, queued to play again
    _catch_up();    // ... unless the output started it already
    const Item* first = _partial ? current() : nullptr;
    const auto found =
        first == nullptr ? list.end()
                         : std::find_if(list.begin(), list.end(),
                                        [&](const Item& item) { return item.path == first->path; });
    // The first track could not be played after all: the music goes on with the list.
    const bool gave_up = _partial && !playing && error == NOTHING_PLAYABLE;
    if (found == list.end()) {
        const bool sounding = (playing && !paused) || gave_up;
        set_items(std::move(list));
        if (sounding) {
            play();
        }
        return;
    }
    int steps = _pending_steps;
    const int position = static_cast<int>(found - list.begin());
    _take_list(std::move(list));
    index = position;
    _rebuild_order();
    if (shuffle) {
        _put_first(index);  // a fresh round that begins with it, as when shuffle is switched on
    }
    if (gave_up) {
        _bad.insert(index);
        steps = std::max(steps, 1);
    }
    _notify();
    for (int step = 0; step < std::abs(steps); ++step) {
        if (steps > 0 ? !next() : !prev()) {
            break;
        }
    }
}

void Player::mark_missing(const std::vector<std::pair<std::size_t, std::string>>& found) {
    bool changed = false;
    for (const auto& [position, path] : found) {
        if (position < items.size() && items[position].path == path && !items[position].missing) {
            items[position].missing = true;
            changed = true;
        }
    }
    if (changed) {
        ++_items_version;
        _notify();
    }
}

void Player::ban_files(std::set<std::string> paths) {
    _banned = std::move(paths);
}

void Player::set_shuffle(bool on) {
    _catch_up();
    shuffle = on;
    _rebuild_order();
    _put_first(index);
    _drop_queue();
}

void Player::_put_first(int position) {
    const int slot = _order_slot(position);
    if (position >= 0 && slot >= 0) {
        std::vector<int> order = _order;
        std::rotate(order.begin(), order.begin() + slot, order.begin() + slot + 1);
        _set_order(std::move(order));
    }
}

const Item* Player::current() const {
    if (index < 0 || index >= static_cast<int>(items.size())) {
        return nullptr;
    }
    return &items[static_cast<std::size_t>(index)];
}

bool Player::play(std::optional<int> position, double from) {
    if (items.empty()) {
        error = NO_MUSIC;
        _notify();
        return false;
    }
    if (!_wake_output()) {
        _notify();
        return false;
    }
    return _start(position     ? *position
                  : index >= 0 ? index
                               : _first_index(),
                  0, std::max(from, 0.0));
}

void Player::hold(int position, double place) {
    stop();
    if (_ready) {
        _close_output();
    }
    if (position < 0 || position >= static_cast<int>(items.size()) || !_playable(position)) {
        position = _next_index(position);
        place = 0.0;
    }
    if (position < 0) {
        return;
    }
    index = position;
    _resume_at = std::max(place, 0.0);
    playing = true;
    paused = true;
    _notify();
}

double Player::place() const {
    if (!playing) {
        return 0.0;
    }
    if (paused) {
        return std::max(_resume_at, 0.0);
    }
    return _ready ? std::max(audio_output::heard_position(), 0.0) : 0.0;
}

// A person pressed Next: under repeat "one" it goes round the list as under "all", since
// stopping would answer the press with silence.
bool Player::next() {
    if (_partial) {
        _pending_steps = std::min(_pending_steps + 1, MAX_PENDING_STEPS);
        return false;
    }
    if (!_wake_output()) {
        _notify();
        return false;
    }
    _catch_up();
    const int position = _next_index(index, repeat == REPEAT_ALL || repeat == REPEAT_ONE);
    if (position < 0) {
        stop();
        return false;
    }
    return _start(position);
}

bool Player::prev() {
    if (_partial) {
        _pending_steps = std::max(_pending_steps - 1, -MAX_PENDING_STEPS);
        return false;
    }
    if (!_wake_output()) {
        _notify();
        return false;
    }
    _catch_up();
    return _start(_prev_index());
}

// An output that holds the paused sound (a stream of ours) stays open, and Play goes on with
// the next sample. Otherwise the music is held where the mixer is, and what the sound server
// holds plays out before the device closes: the place kept is then the last sound heard, and
// Play goes on from there.
void Player::pause() {
    if (!_ready || !playing || paused) {
        _catch_up();
        return;
    }
    audio_output::pause();
    _catch_up();  // the place kept must be that of the track the output started last
    _resume_at = audio_output::heard_position();
    paused = true;
    if (!audio_output::holds_paused_sound()) {
        _rest_output();
    }
    _notify();
}

bool Player::needs_ticks() const {
    const bool holding = paused && audio_output::holds_paused_sound();
    return (_ready && !holding) || _awaiting_device;
}

void Player::resume() {
    if (!playing || !paused) {
        return;
    }
    if (_ready) {  // still playing out: the music goes on from where the mixer holds it
        audio_output::resume();
        _resting = false;
        paused = false;
        _notify();
        return;
    }
    // The device rested while paused: open it again and go on where the track was.
    const int position = index;
    const double at = _resume_at;
    if (!init()) {
        playing = false;
        paused = false;
        _notify();
        return;
    }
    _start(position, 0, std::max(at, 0.0));
}

bool Player::toggle() {
    if (!playing) {
        return play();
    }
    if (paused) {
        resume();
    } else {
        pause();
    }
    return true;
}

void Player::stop() {
    _catch_up();
    _awaiting_device = false;
    playing = false;
    paused = false;
    if (_ready) {
        audio_output::halt();
        _queued = -1;
        _rest_output();
    }
    _notify();
}

void Player::set_volume(double value) {
    volume = clamp_volume(value);
    if (_ready) {
        audio_output::set_volume(volume);
    }
}

void Player::tick() {
    const auto now = Clock::now();
    if (!_ready) {
        _retry_device(now);
        return;
    }
    if (audio_output::device_lost()) {
        if (_resting || paused) {
            _close_output();  // nothing sounded: a paused track keeps its place
        } else {
            _lose_device(now);
        }
        return;
    }
    _catch_up();
    if (_queued >= 0 && _queued_repeat != repeat) {
        _drop_queue();
    }
    // Never advance while paused, so a paused list does not run to its end on its own.
    if (!playing || paused) {
        _rest_output();  // nothing sounds, for instance after giving up
        return;
    }
    if (audio_output::busy()) {
        if (_stalled()) {
            _skip_stalled();
            return;
        }
        const double left = audio_output::remaining();
        if (!_queue_tried && left < QUEUE_AHEAD) {
            _queue_follower();
        }
        return;
    }
    _note_decoder_failure();  // the output noted it before the music stopped
    if (repeat == REPEAT_ONE || _partial) {
        _start(index);
    } else {
        next();
    }
}

// A decoder that neither moves on nor ends leaves the shop in silence while the device takes
// sound. The audio thread counts only the sound the decoder was asked for and did not give, so
// neither a device that stalls nor a track that keeps ending and starting again looks stalled.
bool Player::_stalled() {
    const int rate = audio_output::frame_rate();
    return rate > 0 &&
           audio_output::stuck_frames() > STALL_SECONDS * static_cast<std::uint64_t>(rate);
}

// The stalled track counts as unplayable and as ended.
void Player::_skip_stalled() {
    log().warn("could not play {}: it stopped at {:.1f} s", loggable(current()->path),
               audio_output::position());
    _bad.insert(index);
    if (repeat == REPEAT_ONE || _partial) {
        _start(index);
    } else {
        next();
    }
}

// A track whose decoder failed in its middle ended there: like a stalled one, it is unplayable
// from then on. The output notes the failure before the music stops and before it starts a
// follower, so this is called where either is seen, while `index` is still the track that
// ended.
void Player::_note_decoder_failure() {
    const auto failure = audio_output::take_failure();
    if (!failure) {
        return;
    }
    log().warn("could not play {} past {:.1f} s: {}", loggable(failure->path), failure->at,
               loggable(failure->reason));
    if (current() != nullptr && current()->path == failure->path) {
        _bad.insert(index);
    }
}

// Starts `position` or, skipping missing and unplayable tracks, the next playable one in
// the playing order. A fresh shuffle at the end of the order can put tracks already found bad
// back in the chain's way, so only new failures use up the chain: it gives up when every track
// is bad, at the end of an order that does not repeat, or after two full rounds.
bool Player::_start(int position, int tries, double from) {
    const int count = static_cast<int>(items.size());
    while (position >= 0 && position < count && tries <= 2 * count &&
           static_cast<int>(_bad.size()) < count) {
        Item& item = items[static_cast<std::size_t>(position)];
        const bool gone = is_missing(item);
        if (_bad.contains(position) || item.missing || gone) {
            if (item.missing != gone) {
                item.missing = gone;  // a file that failed to open before stays bad, not missing
                ++_items_version;
            }
            _bad.insert(position);
        } else if (_start_track(position, from)) {
            index = position;
            playing = true;
            paused = false;
            error.clear();
            _notify();
            return true;
        } else {
            _bad.insert(position);
        }
        position = _next_index(position);
        from = 0.0;
        ++tries;
    }
    // Silence, so that what the window shows (stopped) is what the shop hears.
    if (_ready) {
        audio_output::halt();
        _queued = -1;
    }
    playing = false;
    paused = false;
    error = NOTHING_PLAYABLE;
    _notify();
    return false;
}

bool Player::_start_track(int position, double from) {
    const std::string& path = items[static_cast<std::size_t>(position)].path;
    bool started = audio_output::load(path);
    if (started) {
        audio_output::set_volume(clamp_volume(volume));
        started = audio_output::play(from);
    }
    if (!started) {
        log().warn("could not play {}: {}", loggable(path), loggable(audio_output::error()));
    }
    _queued = -1;  // loading dropped the queue
    _queue_tried = false;
    return started;
}

// The track that plays after the current one without a choice to make: the same one under
// repeat one or while the list is partial, else the next playable one in the order. At the end of
// the order it is left to `tick`, which may start a fresh shuffle.
int Player::_follower() const {
    if (repeat == REPEAT_ONE || _partial) {
        return _playable(index) ? index : -1;
    }
    const int slot = _order_slot(index);
    const int count = static_cast<int>(_order.size());
    if (slot < 0) {
        return -1;
    }
    for (int step = 1; step < count || (step == count && repeat == REPEAT_ALL); ++step) {
        int next = slot + step;
        if (next >= count) {
            if (repeat != REPEAT_ALL || shuffle) {
                return -1;
            }
            next -= count;
        }
        const int position = _order[static_cast<std::size_t>(next)];
        if (_playable(position)) {
            return position;
        }
    }
    return -1;
}

// The follower is queued however short the track: missing and unplayable ones are passed over
// here, so that the output goes round them without waiting for a tick.
void Player::_queue_follower() {
    _queue_tried = true;
    for (int follower = _follower(); follower >= 0; follower = _follower()) {
        Item& item = items[static_cast<std::size_t>(follower)];
        if (is_missing(item)) {
            item.missing = true;
            ++_items_version;
            _bad.insert(follower);
            _notify();
            continue;
        }
        if (!audio_output::queue(item.path)) {
            log().warn("could not play {}: {}", loggable(item.path),
                       loggable(audio_output::error()));
            _bad.insert(follower);
            _notify();
            continue;
        }
        _queued = follower;
        _queued_repeat = repeat;
        return;
    }
}

// The queued track is chosen again when the track nears its end. When the output started it
// already, it stays noted for `_catch_up`.
void Player::_drop_queue() {
    if (_queued >= 0 && _ready && !audio_output::unqueue()) {
        return;
    }
    _queued = -1;
    _queue_tried = false;
}

// Takes note when the output started the queued track as the last one ended: everything
// that reads `index` to choose what plays comes here first.
bool Player::_catch_up() {
    if (!_ready || !audio_output::take_started()) {
        return false;
    }
    _note_decoder_failure();
    index = _queued;
    _queued = -1;
    _queue_tried = false;
    error.clear();
    _notify();
    return true;
}

bool Player::_playable(int position) const {
    return !_bad.contains(position) && !items[static_cast<std::size_t>(position)].missing;
}

int Player::_first_index() const {
    for (const int position : _order) {
        if (_playable(position)) {
            return position;
        }
    }
    return -1;
}

int Player::_next_index(int from, bool wrap) {
    const int slot = _order_slot(from);
    if (_order.empty()) {
        return -1;
    }
    if (slot < 0) {
        return _order.front();
    }
    if (slot + 1 < static_cast<int>(_order.size())) {
        return _order[static_cast<std::size_t>(slot) + 1];
    }
    if (!wrap) {
        return -1;
    }
    if (shuffle) {
        _rebuild_order();  // a fresh round; it may begin with the track that just played
    }
    return _order.front();
}

int Player::_prev_index() const {
    if (_order.empty()) {
        return -1;
    }
    const int slot = _order_slot(index);
    if (slot < 0) {
        return _order.front();
    }
    if (slot > 0) {
        return _order[static_cast<std::size_t>(slot) - 1];
    }
    return repeat == REPEAT_ALL ? _order.back() : _order.front();
}

int Player::_order_slot(int position) const {
    if (position < 0 || position >= static_cast<int>(_slot.size())) {
        return -1;
    }
    return _slot[static_cast<std::size_t>(position)];
}

void Player::_rebuild_order() {
    std::vector<int> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    if (shuffle) {
        std::shuffle(order.begin(), order.end(), _random);
    }
    _set_order(std::move(order));
}

void Player::_set_order(std::vector<int> order) {
    _order = std::move(order);
    _slot.assign(_order.size(), -1);
    for (std::size_t slot = 0; slot < _order.size(); ++slot) {
        _slot[static_cast<std::size_t>(_order[slot])] = static_cast<int>(slot);
    }
}

void Player::_notify() const {
    if (_on_change) {
        _on_change();
    }
}

}  // namespace corvell
