#include "sound_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#define SDL_MAIN_HANDLED
#include <SDL.h>

#include "version.h"

namespace corvell::sound_stream {

namespace {

// libpulse's functions, looked up at run time: a machine without it plays through SDL.
#define CORVELL_PULSE_FUNCTIONS(F)   \
    F(pa_threaded_mainloop_new)      \
    F(pa_threaded_mainloop_free)     \
    F(pa_threaded_mainloop_start)    \
    F(pa_threaded_mainloop_stop)     \
    F(pa_threaded_mainloop_lock)     \
    F(pa_threaded_mainloop_unlock)   \
    F(pa_threaded_mainloop_get_api)  \
    F(pa_context_new)                \
    F(pa_context_set_state_callback) \
    F(pa_context_connect)            \
    F(pa_context_get_state)          \
    F(pa_context_errno)              \
    F(pa_context_get_server_info)    \
    F(pa_context_disconnect)         \
    F(pa_context_unref)              \
    F(pa_strerror)                   \
    F(pa_stream_new)                 \
    F(pa_stream_set_state_callback)  \
    F(pa_stream_set_write_callback)  \
    F(pa_stream_connect_playback)    \
    F(pa_stream_get_state)           \
    F(pa_stream_begin_write)         \
    F(pa_stream_cancel_write)        \
    F(pa_stream_write)               \
    F(pa_stream_cork)                \
    F(pa_stream_flush)               \
    F(pa_stream_get_timing_info)     \
    F(pa_stream_update_timing_info)  \
    F(pa_operation_get_state)        \
    F(pa_stream_disconnect)          \
    F(pa_stream_unref)               \
    F(pa_operation_unref)

struct Pulse {
#define CORVELL_PULSE_POINTER(name) decltype(&::name) name = nullptr;
    CORVELL_PULSE_FUNCTIONS(CORVELL_PULSE_POINTER)
#undef CORVELL_PULSE_POINTER
};

// Loaded once and kept: its threads may outlive a stream by a moment.
const Pulse* pulse(std::string& error) {
    static const Pulse* found = []() -> const Pulse* {
        void* library = SDL_LoadObject("libpulse.so.0");
        if (library == nullptr) {
            return nullptr;
        }
        static Pulse functions;
        bool complete = true;
#define CORVELL_PULSE_LOOKUP(name)                                                          \
    functions.name = reinterpret_cast<decltype(&::name)>(SDL_LoadFunction(library, #name)); \
    complete = complete && functions.name != nullptr;
        CORVELL_PULSE_FUNCTIONS(CORVELL_PULSE_LOOKUP)
#undef CORVELL_PULSE_LOOKUP
        return complete ? &functions : nullptr;
    }();
    if (found == nullptr) {
        error = "libpulse.so.0 is missing or incomplete";
    }
    return found;
}

// How long the server's buffer is: it then wakes this program a few times a second, not every
// few milliseconds. On PulseAudio, Pause and a change of music do not wait for it to play out.
// PipeWire's server goes on playing what its graph took of the buffer after a cork, and runs
// its graph in longer steps for a longer buffer: there a shorter one keeps Pause and Play
// prompt (docs/benchmarks.md). PULSE_LATENCY_MSEC, read by libpulse, overrides both.
constexpr double BUFFER_SECONDS = 0.25;
constexpr double PIPEWIRE_BUFFER_SECONDS = 0.05;
// The mixer is asked for this many frames at a time, as SDL's device asks it.
constexpr int PIECE_FRAMES = 1024;
// How long the engine waits for the server to come up, and for a timing answer at Pause.
constexpr auto CONNECT_LIMIT = std::chrono::milliseconds(2000);
constexpr auto TIMING_LIMIT = std::chrono::milliseconds(200);

// The one stream. Written by the engine thread while the audio thread does not run (before
// the main loop starts, after it stopped) or under the main loop's lock; the audio thread runs
// its callbacks with that lock held.
struct Stream {
    const Pulse* pa = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Fill fill = nullptr;
    Lost lost = nullptr;
    int frame_bytes = 4;
    int rate = 44'100;
    bool on_pipewire = false;  // the server is PipeWire's
    bool ready = false;        // both came up; a failure from then on is a loss
    bool corked = false;       // asked to be, at least
    // When the server's last timing answer came, by this program's clock; empty before one.
    std::optional<std::chrono::steady_clock::time_point> answered_at;
};
Stream g_stream;
std::atomic<bool> g_lost{false};

// Audio thread, main loop lock held.
void tell_lost() {
    if (g_stream.ready && !g_lost.exchange(true) && g_stream.lost != nullptr) {
        g_stream.lost();
    }
}

void on_context_state(pa_context* context, void*) {
    const pa_context_state_t state = g_stream.pa->pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        tell_lost();
    }
}

void on_stream_state(pa_stream* stream, void*) {
    const pa_stream_state_t state = g_stream.pa->pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        tell_lost();
    }
}

// Audio thread, main loop lock held: the server has room for `bytes`.
void on_writable(pa_stream* stream, std::size_t bytes, void*) {
    const Pulse& pa = *g_stream.pa;
    const auto frame = static_cast<std::size_t>(g_stream.frame_bytes);
    while (bytes >= frame) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa.pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
            return;
        }
        size = std::min(size, bytes) / frame * frame;
        if (size == 0) {
            pa.pa_stream_cancel_write(stream);
            return;
        }
        auto* into = static_cast<std::uint8_t*>(data);
        const std::size_t piece = PIECE_FRAMES * frame;
        for (std::size_t done = 0; done < size; done += piece) {
            g_stream.fill(into + done, static_cast<int>(std::min(piece, size - done)));
        }
        if (pa.pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return;
        }
        bytes -= size;
    }
}

void forget(pa_operation* operation) {
    if (operation != nullptr) {
        g_stream.pa->pa_operation_unref(operation);
    }
}

// Engine thread, main loop lock held: waits for the server's answer a few milliseconds at a
// time, so that a server that does not answer cannot hold the engine for long.
template <class Done>
bool wait_for_answer(Done done, std::chrono::milliseconds limit = CONNECT_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        g_stream.pa->pa_threaded_mainloop_unlock(g_stream.loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        g_stream.pa->pa_threaded_mainloop_lock(g_stream.loop);
    }
    return true;
}

// Engine thread, main loop lock held: waits up to `limit` for the server to answer `operation`.
void await(pa_operation* operation, std::chrono::milliseconds limit) {
    if (operation != nullptr) {
        wait_for_answer(
            [&] { return g_stream.pa->pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
            limit);
    }
    forget(operation);
}

// Audio thread, main loop lock held.
void on_timing(pa_stream*, int success, void*) {
    if (success != 0) {
        g_stream.answered_at = std::chrono::steady_clock::now();
    }
}

// Engine thread, main loop lock held. What was not heard is told from the server's last timing
// answer and the time since; it is asked for after every change (a start, a drop, a cork) and
// when the last answer is a second old, never on a timer, so that a paused stream wakes nobody.
// At Pause the engine waits for it, briefly.
void ask_timing(bool wait) {
    pa_operation* operation =
        g_stream.pa->pa_stream_update_timing_info(g_stream.stream, on_timing, nullptr);
    if (wait) {
        await(operation, TIMING_LIMIT);
    } else {
        forget(operation);
    }
}

std::string failure(const char* what) {
    const Pulse& pa = *g_stream.pa;
    const int code = g_stream.context != nullptr ? pa.pa_context_errno(g_stream.context) : 0;
    return std::string("PulseAudio: ") + what + (code != 0 ? ": " : "") +
           (code != 0 ? pa.pa_strerror(code) : "");
}

// Engine thread, main loop lock held.
bool connect_context() {
    const Pulse& pa = *g_stream.pa;
    const std::string name(PRODUCT_NAME);
    g_stream.context =
        pa.pa_context_new(pa.pa_threaded_mainloop_get_api(g_stream.loop), name.c_str());
    if (g_stream.context == nullptr) {
        return false;
    }
    pa.pa_context_set_state_callback(g_stream.context, on_context_state, nullptr);
    if (pa.pa_context_connect(g_stream.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return false;
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    wait_for_answer([&] {
        state = pa.pa_context_get_state(g_stream.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    return state == PA_CONTEXT_READY;
}

// Audio thread, main loop lock held.
void on_server_info(pa_context*, const pa_server_info* info, void*) {
    if (info != nullptr && info->server_name != nullptr) {
        g_stream.on_pipewire =
            std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
    }
}

// Engine thread, main loop lock held: which server this is ("PulseAudio (on PipeWire 1.0)").
void ask_server_info() {
    await(g_stream.pa->pa_context_get_server_info(g_stream.context, on_server_info, nullptr),
          CONNECT_LIMIT);
}

// Engine thread, main loop lock held.
bool connect_stream(const Format& format) {
    const Pulse& pa = *g_stream.pa;
    pa_sample_spec samples{};
    samples.format = PA_SAMPLE_S16NE;
    samples.rate = static_cast<std::uint32_t>(format.rate);
    samples.channels = static_cast<std::uint8_t>(format.channels);
    g_stream.stream = pa.pa_stream_new(g_stream.context, "Music", &samples, nullptr);
    if (g_stream.stream == nullptr) {
        return false;
    }
    pa.pa_stream_set_state_callback(g_stream.stream, on_stream_state, nullptr);
    pa.pa_stream_set_write_callback(g_stream.stream, on_writable, nullptr);
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    const double seconds = g_stream.on_pipewire ? PIPEWIRE_BUFFER_SECONDS : BUFFER_SECONDS;
    buffer.tlength = static_cast<std::uint32_t>(seconds * format.rate) *
                     static_cast<std::uint32_t>(g_stream.frame_bytes);
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = static_cast<std::uint32_t>(-1);
    buffer.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    if (pa.pa_stream_connect_playback(g_stream.stream, nullptr, &buffer, flags, nullptr, nullptr) <
        0) {
        return false;
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    wait_for_answer([&] {
        state = pa.pa_stream_get_state(g_stream.stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    return state == PA_STREAM_READY;
}

class Locked {
public:
    Locked() { g_stream.pa->pa_threaded_mainloop_lock(g_stream.loop); }
    ~Locked() { g_stream.pa->pa_threaded_mainloop_unlock(g_stream.loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

}  // namespace

bool open(const Format& format, Fill fill, Lost lost, std::string& error) {
    close();
    const Pulse* pa = pulse(error);
    if (pa == nullptr) {
        return false;
    }
    g_stream.pa = pa;
    g_stream.fill = fill;
    g_stream.lost = lost;
    g_stream.frame_bytes = 2 * format.channels;
    g_stream.rate = format.rate;
    g_lost = false;
    g_stream.loop = pa->pa_threaded_mainloop_new();
    if (g_stream.loop == nullptr || pa->pa_threaded_mainloop_start(g_stream.loop) < 0) {
        error = "PulseAudio: no main loop";
        close();
        return false;
    }
    bool ready = false;
    {
        const Locked locked;
        if (!connect_context()) {
            error = failure("no server");
        } else {
            ask_server_info();
            if (connect_stream(format)) {
                ready = g_stream.ready = true;
            } else {
                error = failure("no stream");
            }
        }
    }
    if (!ready) {
        close();
    }
    return ready;
}

void close() {
    if (g_stream.loop == nullptr) {
        g_stream = Stream{};
        return;
    }
    const Pulse& pa = *g_stream.pa;
    {
        const Locked locked;
        g_stream.ready = false;  // what ends from here on is no loss
        if (g_stream.stream != nullptr) {
            pa.pa_stream_set_write_callback(g_stream.stream, nullptr, nullptr);
            pa.pa_stream_set_state_callback(g_stream.stream, nullptr, nullptr);
            pa.pa_stream_disconnect(g_stream.stream);
            pa.pa_stream_unref(g_stream.stream);
        }
        if (g_stream.context != nullptr) {
            pa.pa_context_set_state_callback(g_stream.context, nullptr, nullptr);
            pa.pa_context_disconnect(g_stream.context);
            pa.pa_context_unref(g_stream.context);
        }
    }
    pa.pa_threaded_mainloop_stop(g_stream.loop);
    pa.pa_threaded_mainloop_free(g_stream.loop);
    g_stream = Stream{};
}

// The server takes back what its device was given of the stream and not played yet (it
// rewinds), so the sound stops now and nothing of it is lost.
void pause() {
    if (g_stream.ready) {
        const Locked locked;
        forget(g_stream.pa->pa_stream_cork(g_stream.stream, 1, nullptr, nullptr));
        g_stream.corked = true;
        ask_timing(true);  // what it holds now is exactly what was not heard
    }
}

void resume() {
    if (g_stream.ready) {
        const Locked locked;
        forget(g_stream.pa->pa_stream_cork(g_stream.stream, 0, nullptr, nullptr));
        g_stream.corked = false;
        ask_timing(false);
    }
}

Hold::Hold() : _held(g_stream.ready) {
    if (_held) {
        g_stream.pa->pa_threaded_mainloop_lock(g_stream.loop);
    }
}

Hold::~Hold() {
    if (_held) {
        g_stream.pa->pa_threaded_mainloop_unlock(g_stream.loop);
    }
}

void drop_unheard() {
    if (g_stream.ready) {
        forget(g_stream.pa->pa_stream_flush(g_stream.stream, nullptr, nullptr));
        ask_timing(false);
    }
}

// The server's stream buffer (what it was given and did not pass on), and while it plays, what
// its device holds, less what played since the answer. Corked, the device gave back what it held.
double unheard_seconds() {
    if (!g_stream.ready) {
        return 0.0;
    }
    const Locked locked;
    const pa_timing_info* timing = g_stream.pa->pa_stream_get_timing_info(g_stream.stream);
    if (timing == nullptr || !g_stream.answered_at || timing->write_index_corrupt != 0 ||
        timing->read_index_corrupt != 0) {
        return 0.0;
    }
    const double bytes_a_second = static_cast<double>(g_stream.rate * g_stream.frame_bytes);
    const double buffered =
        static_cast<double>(std::max<std::int64_t>(timing->write_index - timing->read_index, 0)) /
        bytes_a_second;
    if (g_stream.corked) {
        return buffered;
    }
    const std::chrono::duration<double> since =
        std::chrono::steady_clock::now() - *g_stream.answered_at;
    if (since > std::chrono::seconds(1)) {
        ask_timing(false);
    }
    const double held = buffered + static_cast<double>(timing->sink_usec) / 1e6;
    return std::clamp(held - since.count(), 0.0, held);
}

bool lost() {
    return g_lost.load();
}

}  // namespace corvell::sound_stream
