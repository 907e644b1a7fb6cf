#include "audio_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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

namespace corvell::audio_output {

namespace {

Mix_Music* g_music = nullptr;

// The track the hook starts when the playing one ends. Whoever exchanges it out owns it:
// the hook (which plays it and hands it on through g_started) or the UI thread.
std::atomic<Mix_Music*> g_queued{nullptr};
// The queued track once the hook started it; the UI thread makes it g_music.
std::atomic<Mix_Music*> g_started{nullptr};

// Read on the audio thread. Mix_HookMusicFinished takes the audio lock, so installing the
// hook after writing g_on_finished (and removing it before clearing) publishes it safely.
std::function<void()> g_on_finished;
// The library also runs the hook inside Mix_HaltMusic and when freeing the playing
// music; those are not ends "by itself", so they are muted while we do either.
std::atomic<bool> g_halting{false};

// Audio thread, with the library's audio lock held. That lock is a recursive SDL mutex, so
// starting the next track from here is safe, and it sounds from the very next buffer.
void finished_hook() {
    if (g_halting.load()) {
        return;
    }
    if (Mix_Music* next = g_queued.exchange(nullptr)) {
        if (Mix_PlayMusic(next, 1) == 0) {
            g_started = next;
        } else {
            Mix_FreeMusic(next);  // the UI thread's usual path tries it again and reports it
        }
    }
    if (g_on_finished) {
        g_on_finished();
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

// Drops the queued track first, so the hook cannot start it any more, then the one it started.
void free_all_music() {
    unqueue();
    free_music(g_started.exchange(nullptr));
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

Mix_Music* load_music(const std::string& path) {
    SDL_RWops* stream = open_stream(path);
    if (stream == nullptr) {
        return nullptr;
    }
    return Mix_LoadMUSType_RW(stream, type_from_extension(path), SDL_TRUE);  // closes it
}

}  // namespace

void prefer_long_server_buffer() {
    static std::once_flag once;
    // Read by libpulse when the stream is made; SDL has no setting of its own for it.
    std::call_once(once, [] { SDL_setenv("PULSE_LATENCY_MSEC", "250", 0); });
}

bool open(std::function<void()> on_finished) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The events subsystem carries the news of a device that went away; it draws nothing.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) {
        return false;
    }
    // 1024 frames (23 ms): a track that ends mid-buffer leaves the rest of that buffer silent,
    // so the buffer bounds the gap between tracks.
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 1024) != 0) {
        const std::string reason = SDL_GetError();  // quitting the subsystem may overwrite it
        SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
        SDL_SetError("%s", reason.c_str());
        return false;
    }
    g_on_finished = std::move(on_finished);
    Mix_HookMusicFinished(finished_hook);
    return true;
}

void close() {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        return;
    }
    halt();
    free_all_music();
    Mix_HookMusicFinished(nullptr);
    g_on_finished = nullptr;
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
}

bool load(const std::string& path) {
    free_all_music();
    g_music = load_music(path);
    return g_music != nullptr;
}

bool queue(const std::string& path) {
    unqueue();
    Mix_Music* music = load_music(path);
    if (Mix_Music* replaced = g_queued.exchange(music)) {
        Mix_FreeMusic(replaced);
    }
    return music != nullptr;
}

// A queued track never sounds, so freeing it needs no Halting (which would mute a real end).
void unqueue() {
    if (Mix_Music* queued = g_queued.exchange(nullptr)) {
        Mix_FreeMusic(queued);
    }
}

bool take_started() {
    Mix_Music* started = g_started.exchange(nullptr);
    if (started == nullptr) {
        return false;
    }
    if (Mix_Music* ended = std::exchange(g_music, started)) {
        Mix_FreeMusic(ended);  // the hook halted it before starting its follower
    }
    return true;
}

bool play() {
    return Mix_PlayMusic(g_music, 1) == 0;
}

void set_volume(double volume) {
    Mix_VolumeMusic(static_cast<int>(std::lround(volume * MIX_MAX_VOLUME)));
}

void halt() {
    unqueue();
    const Halting halting;
    Mix_HaltMusic();
}

bool busy() {
    return Mix_PlayingMusic() != 0;
}

double position() {
    return g_music != nullptr ? Mix_GetMusicPosition(g_music) : -1.0;
}

double remaining() {
    if (g_music == nullptr) {
        return -1.0;
    }
    const double length = Mix_MusicDuration(g_music);
    const double at = Mix_GetMusicPosition(g_music);
    return length < 0 || at < 0 ? -1.0 : std::max(length - at, 0.0);
}

bool seek(double seconds) {
    return Mix_SetMusicPosition(seconds) == 0;
}

bool device_lost() {
    SDL_Event event;
    bool lost = false;
    // Devices that appear are announced too; they are read here so the queue stays empty.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED) >
           0) {
        lost = lost || (event.type == SDL_AUDIODEVICEREMOVED && event.adevice.iscapture == 0);
    }
    return lost;
}

std::string error() {
    return Mix_GetError();
}

}  // namespace corvell::audio_output
