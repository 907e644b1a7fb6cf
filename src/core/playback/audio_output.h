#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The SDL2_mixer music stream: the only place that talks to the audio library. The
// library's state is process-wide, so this is a set of functions, not an object.
// The sound goes to a stream of our own where the sound server allows one (`sound_stream`:
// Pause and a change of music take effect at once), else to SDL's device.
// Every function runs on the engine thread; the hooks and reports run on the audio thread
// (SDL's, or the stream's).
namespace corvell::audio_output {

// Asks the sound server for a long buffer (250 ms) for SDL's device, when SDL_AUDIODRIVER names
// SDL's driver (our own stream asks for its buffer itself): the server then wakes for this
// program a few times a second instead of every few milliseconds. Tracks follow each other
// without extra silence through `queue`. Sets an environment variable unless the user set it:
// call it before other threads start. Only the first call does anything.
void prefer_long_server_buffer();

// The threads that call a decoder: the engine thread, which loads, starts and seeks tracks, and
// the audio thread, which reads the playing one as it mixes.
enum class Reader { engine, audio };

// What the output tells whoever watches the program: which file a decoder works on, on which
// thread, and what sounds. Any may be null. They are called on the engine thread and on the
// audio thread, there inside the library's audio lock, every buffer: they must return at once,
// allocate nothing and take no lock.
struct Reports {
    // A decoder call on `path` begins on `reader`'s thread; `decoded` when it has returned.
    void (*decoding)(Reader reader, std::string_view path) = nullptr;
    void (*decoded)(Reader reader) = nullptr;
    // Inside that call, the decoder waits for the file's storage to answer (or has its answer).
    void (*waiting)(Reader reader, bool waiting) = nullptr;
    void (*sounding)(bool sounding) = nullptr;  // whether a track sounds now
    void (*finished)() = nullptr;               // a track ended by itself
};
// Set once before `open`, while no audio thread runs.
void set_reports(const Reports& reports);

// Opens a stream of our own or, when the user named one of SDL's drivers (SDL_AUDIODRIVER) or
// ours cannot open, SDL's audio subsystem and device, with default parameters.
// `on_event` runs on the audio thread whenever a track ends by itself (not when it is halted
// or replaced) and when the device goes away: it must only notify. Answers false and leaves
// `error()` set on failure.
bool open(std::function<void()> on_event);
// Halts and frees the music, closes the device and the subsystem. Safe when not open.
void close();
// Frees what the library keeps for the calling thread (its error text): call it last on a
// thread of ours that used the output, which the library did not start and so never cleans.
void release_thread();

// Loads a file for streaming, replacing (and halting) the music loaded before; drops the
// queued track.
bool load(const std::string& path);
// Loads the track to start on the audio thread the moment the playing one ends by itself,
// so that no silence is added between them however long the server's buffer. False (and
// nothing queued) when the file cannot be loaded, or when a track is queued already or was
// started and not yet taken.
bool queue(const std::string& path);
// Takes the queued track back: false when there was none, or the audio thread started it
// already (`take_started` then finds it).
bool unqueue();
// Whether the queued track started since the last call; it is then the loaded music.
bool take_started();
// A track that ended by itself because its decoder failed, not at its end: where, and why.
struct DecoderFailure {
    std::string path;
    std::string reason;
    double at = 0.0;  // seconds into the track
};
// The last such track since the last call, once. It is noted before `busy` turns false and
// before `take_started` finds its follower: ask when either is seen.
std::optional<DecoderFailure> take_failure();
// Plays the loaded music once, from `from` seconds (its beginning when it cannot seek).
bool play(double from = 0.0);
void set_volume(double volume);  // 0.0 to 1.0
void halt();                     // also drops the queued track, and one started and not yet taken
// Holds the music. With a stream of ours the sound stops at once and what the stream holds
// stays for `resume`, which goes on with the next sample (`holds_paused_sound`); the mixer is
// then asked for nothing. On SDL's device the mixer holds the track where it took it and mixes
// silence from the next buffer on, `mixed_position` staying put, while the server plays what
// it holds. `resume` goes on from there.
void pause();
void resume();
bool holds_paused_sound();
// True while a track is sounding; may answer false while paused.
bool busy();
// Where the loaded track is, in seconds; negative when the decoder cannot tell. Decoders read
// ahead, so this may run a few tens of milliseconds ahead of what was mixed.
double position();
// How far the mixer took the playing track, in seconds: where it started plus the frames
// mixed of it since. Exact where `position` reads ahead; a paused track stays put.
double mixed_position();
// Where the listener is in the playing track: `mixed_position` less what the stream holds
// unheard (known for a stream of ours only), never before where the track started.
double heard_position();
// The seconds left of the loaded track; negative when the decoder cannot tell.
double remaining();
// Moves the playing track to `seconds` from its start.
bool seek(double seconds);
// Whether our device went away (unplugged, its sound server ended) since the last call, or
// since our stream opened; other devices coming and going do not count.
bool device_lost();
// Frames of the playing track that its decoder was asked for while its place stood still and it
// did not end, counted on the audio thread since it last moved: a decoder that gives no sound.
std::uint64_t stuck_frames();
// Frames mixed since the device opened, counted on the audio thread: it grows while the
// device takes sound, whether or not the music moves.
std::uint64_t mixed_frames();
// The device's frames a second; 0 when it is not open.
int frame_rate();

// The library's description of the last failure.
std::string error();

}  // namespace corvell::audio_output
