#include "audio_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_mixer.h>

#include "file_text.h"
#include "sound_stream.h"

// Our patch to the library's music mixer, read by the finished hook (audio thread, audio lock
// held): the bytes of the buffer still to fill, which a follower the hook starts fills, and
// whether the track ended on its decoder's failure (its error is set on this thread).
extern "C" int music_mixer_unfilled;
extern "C" SDL_bool music_mixer_failed;
// Our patch to the library's mixer: a mixer without an SDL device, which a stream of our own
// asks for sound (holding Mix_LockAudio, which is then the mixer's own lock).
extern "C" int Mix_OpenAudioStream(int frequency, Uint16 format, int channels, int chunk_frames);
extern "C" void Mix_MixStream(Uint8* stream, int bytes);
// The library's own audio lock, which it takes around every change of its music.
extern "C" void Mix_LockAudio(void);
extern "C" void Mix_UnlockAudio(void);

namespace corvell::audio_output {

namespace {

Mix_Music* g_music = nullptr;  // engine thread only, as is its path
std::string g_music_path;

// The follower queue between the engine thread and the audio thread. `queued` is the track the
// hook starts when the playing one ends; once started it becomes `started` until the engine
// thread takes it as g_music. Whoever takes a pointer out under the lock owns it. The hook holds
// the library's audio lock and then this one; the engine thread never calls the library while
// holding this one, so the two cannot deadlock.
struct FollowerQueue {
    std::mutex lock;
    Mix_Music* queued = nullptr;
    std::string queued_path;
    Mix_Music* started = nullptr;
    std::string started_path;
    // The last track that ended on its decoder's failure, until the engine takes it. Fixed
    // arrays: the hook allocates nothing.
    bool failed = false;
    char failed_path[4096] = {};
    char failure[512] = {};
    double failed_at = 0.0;
};
FollowerQueue g_followers;

// Read on the audio thread. Mix_HookMusicFinished takes the audio lock, so installing the
// hook after writing g_on_event (and removing it before clearing) publishes it safely; the
// stream's thread, which also calls it, starts after it is written and ends before it is cleared.
std::function<void()> g_on_event;
// The library also runs the hook inside Mix_HaltMusic and when freeing the playing
// music; those are not ends "by itself", so they are muted while we do either.
std::atomic<bool> g_halting{false};

// Frames mixed since the device opened: the audio thread's heartbeat.
std::atomic<std::uint64_t> g_mixed_frames{0};
int g_frame_bytes = 4;  // written before the post-mix callback is installed
int g_frame_rate = 0;

// The music the mixer plays, and its file. Guarded by the audio lock: `play` and the hook that
// starts a follower write it, the mixer reads it. The path's room is reserved when the device
// opens, so the audio thread copies a path without allocating.
struct Playing {
    Mix_Music* music = nullptr;
    std::string path;
};
Playing g_playing;

// Audio thread: frames of a playing track that the decoder was asked for while its place stood
// still and it did not end. Any move, end or new track starts it again from zero.
std::atomic<std::uint64_t> g_stuck_frames{0};
double g_stuck_at = -1.0;  // the place the count is about; audio thread only

// Which reader the calling thread is: the mixer marks the audio thread as it runs.
thread_local Reader t_reader = Reader::engine;

// How much of the playing track the mixer took. Guarded by the mixer's audio lock: the
// callbacks run under it, the engine thread takes it. A follower the hook starts fills the rest
// of the buffer in which the track before ended: it starts with those frames counted, and that
// buffer is not counted again.
struct MixedTrack {
    double from = 0.0;
    std::uint64_t frames = 0;
    bool started_in_this_buffer = false;
};
MixedTrack g_mixed_track;

SDL_AudioDeviceID g_device = 0;  // SDL's device, when the output plays through it
bool g_own_stream = false;       // the output plays through sound_stream
// A track that sounded was cut (a new one loaded over it): what the stream holds of it is
// dropped when the next one starts. Engine thread only.
bool g_cut = false;

Reports g_reports;  // written only while no audio thread runs

template <class Report, class... Args>
void tell(Report Reports::*which, const Args&... args) {
    if (const Report report = g_reports.*which) {
        report(args...);
    }
}

void set_playing(Mix_Music* music, std::string_view path) {
    g_playing.music = music;
    g_playing.path.assign(path);
    g_stuck_frames.store(0, std::memory_order_relaxed);
    g_stuck_at = -1.0;
}

// Marks the calling thread inside a decoder call on `path` for as long as it lives.
class InDecoder {
public:
    explicit InDecoder(std::string_view path) { tell(&Reports::decoding, t_reader, path); }
    ~InDecoder() { tell(&Reports::decoded, t_reader); }
    InDecoder(const InDecoder&) = delete;
    InDecoder& operator=(const InDecoder&) = delete;
};

// The mixer's lock: SDL's device lock, or the mixer's own with a stream of ours.
class AudioLock {
public:
    AudioLock() { Mix_LockAudio(); }
    ~AudioLock() { Mix_UnlockAudio(); }
    AudioLock(const AudioLock&) = delete;
    AudioLock& operator=(const AudioLock&) = delete;
};

// Audio thread, in the finished hook with both locks held: the playing track ended on its
// decoder's failure, whose error the library set on this thread.
void note_failure() {
    g_followers.failed = true;
    std::snprintf(g_followers.failed_path, sizeof g_followers.failed_path, "%s",
                  g_playing.path.c_str());
    std::snprintf(g_followers.failure, sizeof g_followers.failure, "%s", Mix_GetError());
    g_followers.failed_at = g_mixed_track.from + static_cast<double>(g_mixed_track.frames) /
                                                     static_cast<double>(g_frame_rate);
}

// Audio thread, with the library's audio lock held. That lock is a recursive SDL mutex, so
// starting the next track from here is safe, and the library's mixer goes on with it in the
// same buffer, from the sample after the last one of the track before. A started track nobody
// took yet is never replaced: the engine thread's usual path goes on then.
void finished_hook() {
    if (g_halting.load()) {
        return;
    }
    Mix_Music* failed = nullptr;
    bool handed_over = false;  // a next track sounds: read under the lock, the engine takes it
    {
        const std::lock_guard guard(g_followers.lock);
        if (music_mixer_failed) {
            note_failure();
        }
        if (g_followers.queued != nullptr && g_followers.started == nullptr) {
            Mix_Music* next = std::exchange(g_followers.queued, nullptr);
            set_playing(next, g_followers.queued_path);
            tell(&Reports::decoding, Reader::audio, g_playing.path);  // starting it reads it
            if (Mix_PlayMusic(next, 1) == 0) {
                const auto unfilled = static_cast<std::uint64_t>(music_mixer_unfilled);
                g_mixed_track = {0.0, unfilled / static_cast<std::uint64_t>(g_frame_bytes), true};
                g_followers.started = next;
                g_followers.started_path = std::move(g_followers.queued_path);
            } else {
                set_playing(nullptr, {});
                failed = next;  // the engine thread's usual path tries it again and reports it
            }
        }
        handed_over = g_followers.started != nullptr;
    }
    if (failed != nullptr) {
        Mix_FreeMusic(failed);
    }
    if (!handed_over) {
        tell(&Reports::sounding, false);
    }
    tell(&Reports::finished);
    if (g_on_event) {
        g_on_event();
    }
}

}  // namespace
}  // namespace corvell::audio_output

// SDL_mixer's own music mixer, which reads the playing track through its decoder. Reached
// because the library is linked statically (see the top CMakeLists.txt).
extern "C" void SDLCALL music_mixer(void* udata, Uint8* stream, int len);

namespace corvell::audio_output {
namespace {

// Audio thread, with the audio lock held: the library's music mixer, with the decoder call it
// makes on the playing track recorded, and a track whose place stands still counted.
void mix_music(void* data, Uint8* stream, int bytes) {
    t_reader = Reader::audio;
    Mix_Music* const music = g_playing.music;
    if (music == nullptr || Mix_PlayingMusic() == 0 || Mix_PausedMusic() != 0) {
        music_mixer(data, stream, bytes);
        return;
    }
    const InDecoder in_decoder(g_playing.path);
    music_mixer(data, stream, bytes);
    if (g_playing.music != music || Mix_PlayingMusic() == 0) {
        return;  // it ended, and maybe a follower started: a new count began
    }
    const double at = Mix_GetMusicPosition(music);  // the decoder's answer: still in the call
    if (at < 0 || at != g_stuck_at) {
        g_stuck_at = at;
        g_stuck_frames.store(0, std::memory_order_relaxed);
    } else {
        g_stuck_frames.fetch_add(static_cast<std::uint64_t>(bytes / g_frame_bytes),
                                 std::memory_order_relaxed);
    }
}

// Audio thread, with the audio lock held, after the music of this buffer was mixed.
void count_mixed(void*, Uint8*, int bytes) {
    const auto frames = static_cast<std::uint64_t>(bytes / g_frame_bytes);
    g_mixed_frames.fetch_add(frames, std::memory_order_relaxed);
    if (g_mixed_track.started_in_this_buffer) {
        g_mixed_track.started_in_this_buffer = false;
    } else if (Mix_PlayingMusic() != 0 && Mix_PausedMusic() == 0) {
        g_mixed_track.frames += frames;
    }
}

class Halting {
public:
    Halting() { g_halting = true; }
    ~Halting() { g_halting = false; }
    Halting(const Halting&) = delete;
    Halting& operator=(const Halting&) = delete;
};

void free_music(Mix_Music* music) {
    if (music != nullptr) {
        const Halting halting;
        Mix_FreeMusic(music);
    }
}

// Takes the queued and the started track out together, so the hook can start nothing more.
void drop_followers() {
    Mix_Music* queued = nullptr;
    Mix_Music* started = nullptr;
    {
        const std::lock_guard guard(g_followers.lock);
        queued = std::exchange(g_followers.queued, nullptr);
        started = std::exchange(g_followers.started, nullptr);
    }
    if (queued != nullptr) {
        Mix_FreeMusic(queued);  // it never sounded
    }
    free_music(started);
}

void free_all_music() {
    drop_followers();
    free_music(std::exchange(g_music, nullptr));
}

// The decoder the library would pick from the file's extension; MUS_NONE lets it look at
// the file's first bytes instead.
Mix_MusicType type_from_extension(std::string_view path) {
    const auto dot = path.rfind('.');
    std::string ext(dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1));
    for (char& c : ext) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (ext == "mp3") {
        return MUS_MP3;
    }
    if (ext == "ogg") {
        return MUS_OGG;
    }
    if (ext == "flac") {
        return MUS_FLAC;
    }
    return ext == "wav" ? MUS_WAV : MUS_NONE;
}

#ifdef _WIN32
SDL_RWops* open_stream(const std::string& path) {
    return SDL_RWFromFile(path.c_str(), "rb");
}
#else
// A named pipe or a device swapped in for the file can never block the caller.
SDL_RWops* open_stream(const std::string& path) {
    struct stat info {};
    std::string error;
    const int fd = open_regular_file(path, O_RDONLY, info, error);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        SDL_SetError("%s", fd >= 0 ? std::strerror(errno) : error.c_str());
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    SDL_RWops* stream = SDL_RWFromFP(file, SDL_TRUE);
    if (stream == nullptr) {
        std::fclose(file);
    }
    return stream;
}
#endif

// A file stream that tells when its reader waits for the file's storage: a share that does not
// answer is then told apart from a decoder that hangs. It owns the stream it wraps.
class Waiting {
public:
    Waiting() { tell(&Reports::waiting, t_reader, true); }
    ~Waiting() { tell(&Reports::waiting, t_reader, false); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

SDL_RWops* inner(SDL_RWops* stream) {
    return static_cast<SDL_RWops*>(stream->hidden.unknown.data1);
}

Sint64 SDLCALL watched_size(SDL_RWops* stream) {
    const Waiting waiting;
    return SDL_RWsize(inner(stream));
}

Sint64 SDLCALL watched_seek(SDL_RWops* stream, Sint64 offset, int whence) {
    const Waiting waiting;
    return SDL_RWseek(inner(stream), offset, whence);
}

std::size_t SDLCALL watched_read(SDL_RWops* stream, void* into, std::size_t size,
                                 std::size_t count) {
    const Waiting waiting;
    return SDL_RWread(inner(stream), into, size, count);
}

std::size_t SDLCALL watched_write(SDL_RWops*, const void*, std::size_t, std::size_t) {
    SDL_SetError("a music file is read only");
    return 0;
}

int SDLCALL watched_close(SDL_RWops* stream) {
    const int closed = SDL_RWclose(inner(stream));
    SDL_FreeRW(stream);
    return closed;
}

SDL_RWops* watched(SDL_RWops* stream) {
    SDL_RWops* outer = SDL_AllocRW();
    if (outer == nullptr) {
        SDL_RWclose(stream);
        return nullptr;
    }
    outer->size = watched_size;
    outer->seek = watched_seek;
    outer->read = watched_read;
    outer->write = watched_write;
    outer->close = watched_close;
    outer->type = SDL_RWOPS_UNKNOWN;
    outer->hidden.unknown.data1 = stream;
    return outer;
}

// Every file is recorded before a decoder reads it: a decoder that crashes or hangs on it then
// leaves its name behind.
Mix_Music* load_music(const std::string& path) {
    SDL_RWops* stream = open_stream(path);
    if (stream == nullptr || (stream = watched(stream)) == nullptr) {
        return nullptr;
    }
    const InDecoder in_decoder(path);
    return Mix_LoadMUSType_RW(stream, type_from_extension(path), SDL_TRUE);
}

// The one output device this process has open; SDL numbers them from 1 and keeps at most 16.
SDL_AudioDeviceID open_device_id() {
    for (SDL_AudioDeviceID id = 1; id <= 16; ++id) {
        if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED) {
            return id;
        }
    }
    return 0;
}

bool names_sdl_driver() {
    const char* driver = SDL_getenv("SDL_AUDIODRIVER");
    return driver != nullptr && *driver != '\0';
}

bool open_sdl_device() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The events subsystem carries the news of a device that went away; it draws nothing.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
        return false;
    }
    // 1024 frames (23 ms): how often the audio thread mixes, and so how soon a change of
    // volume or track reaches the device's queue.
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 1024) != 0) {
        const std::string reason = SDL_GetError();  // quitting the subsystem may overwrite it
        SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
        SDL_SetError("%s", reason.c_str());
        return false;
    }
    g_device = open_device_id();
    return true;
}

// The stream's thread: the mixer fills what the server asks for.
void fill_from_mixer(std::uint8_t* into, int bytes) {
    const AudioLock lock;
    Mix_MixStream(into, bytes);
}

// The stream's thread: the engine is woken, and finds the device lost.
void stream_lost() {
    if (g_on_event) {
        g_on_event();
    }
}

// A stream of our own unless the user named one of SDL's drivers (SDL_AUDIODRIVER): SDL's
// device then, as where there is no sound server of ours.
bool open_own_stream() {
    if (names_sdl_driver()) {
        return false;
    }
    if (Mix_OpenAudioStream(MIX_DEFAULT_FREQUENCY, AUDIO_S16SYS, MIX_DEFAULT_CHANNELS, 1024) != 0) {
        return false;
    }
    std::string error;
    if (!sound_stream::open({MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_CHANNELS}, fill_from_mixer,
                            stream_lost, error)) {
        Mix_CloseAudio();
        SDL_SetError("%s", error.c_str());
        return false;
    }
    g_own_stream = true;
    g_cut = true;  // it starts with silence, which the first track does not wait behind
    return true;
}

}  // namespace

void prefer_long_server_buffer() {
    static std::once_flag once;
    // Read by libpulse when the stream is made; SDL has no setting of its own for it. Our own
    // stream asks for its buffer itself, which the variable would override.
    std::call_once(once, [] {
        if (names_sdl_driver()) {
            SDL_setenv("PULSE_LATENCY_MSEC", "250", 0);
        }
    });
}

void set_reports(const Reports& reports) {
    g_reports = reports;
}

bool open(std::function<void()> on_event) {
    g_on_event = std::move(on_event);
    if (!open_own_stream() && !open_sdl_device()) {
        g_on_event = nullptr;
        return false;
    }
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    Mix_QuerySpec(&frequency, &format, &channels);
    g_frame_bytes = std::max(1, channels * static_cast<int>(SDL_AUDIO_BITSIZE(format) / 8));
    g_frame_rate = frequency;
    g_mixed_frames = 0;
    Mix_SetPostMix(count_mixed, nullptr);
    g_playing.path.reserve(4096);
    Mix_HookMusic(mix_music, nullptr);
    Mix_HookMusicFinished(finished_hook);
    return true;
}

void close() {
    if (!g_own_stream && SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        return;
    }
    halt();
    free_all_music();
    sound_stream::close();  // its thread no longer runs the mixer
    Mix_HookMusicFinished(nullptr);
    Mix_HookMusic(nullptr, nullptr);
    Mix_SetPostMix(nullptr, nullptr);
    g_on_event = nullptr;
    Mix_CloseAudio();
    g_device = 0;
    g_frame_rate = 0;
    Mix_Quit();
    if (!std::exchange(g_own_stream, false)) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
    }
}

void release_thread() {
    SDL_TLSCleanup();
}

bool load(const std::string& path) {
    g_cut = g_cut || Mix_PlayingMusic() != 0;
    free_all_music();
    g_music = load_music(path);
    g_music_path = path;
    return g_music != nullptr;
}

bool queue(const std::string& path) {
    Mix_Music* music = load_music(path);
    if (music == nullptr) {
        return false;
    }
    Mix_Music* refused = music;
    {
        const std::lock_guard guard(g_followers.lock);
        if (g_followers.queued == nullptr && g_followers.started == nullptr) {
            g_followers.queued = std::exchange(refused, nullptr);
            g_followers.queued_path = path;
        }
    }
    if (refused != nullptr) {
        Mix_FreeMusic(refused);  // it never sounded
    }
    return refused == nullptr;
}

std::optional<DecoderFailure> take_failure() {
    const std::lock_guard guard(g_followers.lock);
    if (!std::exchange(g_followers.failed, false)) {
        return std::nullopt;
    }
    return DecoderFailure{g_followers.failed_path, g_followers.failure, g_followers.failed_at};
}

// A queued track never sounds, so freeing it needs no Halting (which would mute a real end).
bool unqueue() {
    Mix_Music* queued = nullptr;
    {
        const std::lock_guard guard(g_followers.lock);
        queued = std::exchange(g_followers.queued, nullptr);
    }
    if (queued == nullptr) {
        return false;
    }
    Mix_FreeMusic(queued);
    return true;
}

bool take_started() {
    Mix_Music* started = nullptr;
    {
        const std::lock_guard guard(g_followers.lock);
        started = std::exchange(g_followers.started, nullptr);
        if (started != nullptr) {
            g_music_path = std::move(g_followers.started_path);
        }
    }
    if (started == nullptr) {
        return false;
    }
    if (Mix_Music* ended = std::exchange(g_music, started)) {
        Mix_FreeMusic(ended);  // the hook halted it before starting its follower
    }
    return true;
}

bool play(double from) {
    // Starting at the place itself: a seek after the start would let one buffer of the
    // beginning sound first. A decoder that cannot seek starts from the beginning. What the
    // stream holds of music that was cut is dropped as the track starts, so it plays at once.
    bool started = false;
    const sound_stream::Hold hold;
    {
        const AudioLock lock;  // the track's first buffer is mixed after its count is reset
        const InDecoder in_decoder(g_music_path);
        set_playing(g_music, g_music_path);
        const bool at_place = from > 0 && Mix_FadeInMusicPos(g_music, 1, 0, from) == 0;
        started = at_place || Mix_PlayMusic(g_music, 1) == 0;
        g_mixed_track = {at_place ? from : 0.0, 0, false};
    }
    if (std::exchange(g_cut, false)) {
        sound_stream::drop_unheard();
    }
    sound_stream::resume();
    if (started) {
        tell(&Reports::sounding, true);
    }
    return started;
}

void set_volume(double volume) {
    Mix_VolumeMusic(static_cast<int>(std::lround(volume * MIX_MAX_VOLUME)));
}

// A track that sounds is silenced at once with a stream of ours. One that ended by itself
// still plays out what the stream holds of it: the end of a list is heard whole.
void halt() {
    drop_followers();
    const sound_stream::Hold hold;
    bool sounded = false;
    {
        const Halting halting;
        const AudioLock lock;
        sounded = Mix_PlayingMusic() != 0;
        Mix_HaltMusic();
        set_playing(nullptr, {});
    }
    if (sounded) {
        sound_stream::drop_unheard();
    }
    g_cut = true;
    sound_stream::resume();
    tell(&Reports::sounding, false);
}

// With a stream of ours the mixer goes on where it was, and the stream holds what it was given:
// whatever the server asked for as it stopped follows without a gap on resume.
void pause() {
    if (g_own_stream) {
        sound_stream::pause();
    } else {
        Mix_PauseMusic();
    }
    tell(&Reports::sounding, false);
}

void resume() {
    if (g_own_stream) {
        sound_stream::resume();
    } else {
        Mix_ResumeMusic();
    }
    if (Mix_PlayingMusic() != 0) {
        tell(&Reports::sounding, true);
    }
}

bool holds_paused_sound() {
    return g_own_stream;
}

bool busy() {
    return Mix_PlayingMusic() != 0;
}

double position() {
    if (g_music == nullptr) {
        return -1.0;
    }
    const AudioLock lock;  // taken first: waiting for it is no decoder call
    const InDecoder in_decoder(g_music_path);
    return Mix_GetMusicPosition(g_music);
}

double mixed_position() {
    if (g_frame_rate <= 0) {
        return -1.0;
    }
    const AudioLock lock;
    return g_mixed_track.from +
           static_cast<double>(g_mixed_track.frames) / static_cast<double>(g_frame_rate);
}

double heard_position() {
    if (g_frame_rate <= 0) {
        return -1.0;
    }
    const double unheard = sound_stream::unheard_seconds();  // before the lock: see Hold
    const AudioLock lock;
    const double mixed =
        static_cast<double>(g_mixed_track.frames) / static_cast<double>(g_frame_rate);
    return g_mixed_track.from + std::max(mixed - unheard, 0.0);
}

double remaining() {
    if (g_music == nullptr) {
        return -1.0;
    }
    const AudioLock lock;
    const InDecoder in_decoder(g_music_path);
    const double length = Mix_MusicDuration(g_music);
    const double at = Mix_GetMusicPosition(g_music);
    return length < 0 || at < 0 ? -1.0 : std::max(length - at, 0.0);
}

bool seek(double seconds) {
    const sound_stream::Hold hold;
    bool moved = false;
    {
        const AudioLock lock;
        const InDecoder in_decoder(g_music_path);
        moved = Mix_SetMusicPosition(seconds) == 0;
    }
    if (moved) {
        sound_stream::drop_unheard();
    }
    return moved;
}

std::uint64_t stuck_frames() {
    return g_stuck_frames.load(std::memory_order_relaxed);
}

std::uint64_t mixed_frames() {
    return g_mixed_frames.load(std::memory_order_relaxed);
}

int frame_rate() {
    return g_frame_rate;
}

// Only our own device counts: other devices come and go (a monitor that sleeps takes its HDMI
// output with it), and SDL reports those too.
bool device_lost() {
    if (g_own_stream) {
        return sound_stream::lost();
    }
    SDL_Event event;
    bool lost = false;
    // Devices that appear are announced too; they are read here so the queue stays empty.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED) >
           0) {
        lost = lost || (event.type == SDL_AUDIODEVICEREMOVED && event.adevice.iscapture == 0 &&
                        event.adevice.which == g_device);
    }
    return lost;
}

std::string error() {
    return Mix_GetError();
}

}  // namespace corvell::audio_output
