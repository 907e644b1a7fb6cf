// One music file through SDL2_mixer's decoder as the program picks it from the extension
// (CORVELL_FUZZ_MUSIC_TYPE): loaded, its tags read, played a few buffers, seeked, played on.
// The audio goes to SDL's disk driver writing /dev/null without delay, opened once.

#include <cmath>
#include <cstddef>
#include <cstdint>

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_mixer.h>

#include "fuzz_support.h"

static_assert(SDL_MIXER_VERSION_ATLEAST(2, 8, 0), "the instrumented SDL2_mixer, not the system's");

namespace {

constexpr int kBuffersBeforeSeek = 4;
constexpr int kBuffers = 16;

// The first device SDL_OpenAudioDevice opens in a process; 1 is the legacy SDL_OpenAudio's.
constexpr SDL_AudioDeviceID kDevice = 2;

// Read and written with the device locked only: the audio thread holds it while it mixes.
SDL_sem* g_done = nullptr;
int g_buffers = 0;
bool g_ended = true;
double g_seek_to = 0;

// Audio thread, with the device locked. Seeks and halts here, so every run mixes the same buffers.
void after_mix(void*, Uint8*, int) {
    if (g_ended) {
        return;
    }
    if (++g_buffers == kBuffersBeforeSeek) {
        Mix_SetMusicPosition(g_seek_to);
    }
    if (g_buffers == kBuffers || !Mix_PlayingMusic()) {
        Mix_HaltMusic();
        g_ended = true;
        SDL_SemPost(g_done);
    }
}

// The device stays locked except while a track plays, so its thread never spins on silence.
void open_audio() {
    SDL_setenv("SDL_AUDIODRIVER", "disk", 1);
    SDL_setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    SDL_setenv("SDL_DISKAUDIODELAY", "0", 1);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    corvell::fuzz::require(SDL_Init(SDL_INIT_AUDIO) == 0 &&
                           Mix_OpenAudio(44100, AUDIO_S16SYS, 2, 1024) == 0 &&
                           SDL_GetAudioDeviceStatus(kDevice) == SDL_AUDIO_PLAYING);
    SDL_LockAudioDevice(kDevice);
    g_done = SDL_CreateSemaphore(0);
    Mix_SetPostMix(after_mix, nullptr);
}

void read_tags(Mix_Music* music) {
    Mix_GetMusicTitle(music);
    Mix_GetMusicArtistTag(music);
    Mix_GetMusicAlbumTag(music);
    Mix_GetMusicCopyrightTag(music);
    Mix_GetMusicLoopStartTime(music);
    Mix_GetMusicLoopEndTime(music);
    Mix_GetMusicLoopLengthTime(music);
}

// The middle of the track when it says how long it is, else one second in.
double seek_target(Mix_Music* music) {
    const double length = Mix_MusicDuration(music);
    return std::isfinite(length) && length > 0 ? length / 2 : 1.0;
}

void play(Mix_Music* music) {
    if (Mix_PlayMusic(music, 1) != 0) {
        return;
    }
    g_buffers = 0;
    g_seek_to = seek_target(music);
    g_ended = false;
    SDL_UnlockAudioDevice(kDevice);
    SDL_SemWait(g_done);
    SDL_LockAudioDevice(kDevice);
    Mix_GetMusicPosition(music);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    open_audio();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
    Mix_Music* music = Mix_LoadMUSType_RW(stream, CORVELL_FUZZ_MUSIC_TYPE, SDL_TRUE);
    if (music != nullptr) {
        read_tags(music);
        play(music);
        Mix_FreeMusic(music);
    }
    return 0;
}
