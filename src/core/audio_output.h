#pragma once

#include <functional>
#include <string>

// The SDL2_mixer music stream: the only place that talks to the audio library. The
// library's state is process-wide, so this is a set of functions, not an object.
// Every function but the finished hook runs on the caller's (UI) thread.
namespace corvell::audio_output {

// Starts SDL's audio subsystem and opens the device with default parameters.
// `on_finished` runs on the audio thread whenever a track ends by itself (not when it is
// halted or replaced); it must only notify. Answers false and leaves `error()` set on failure.
bool open(std::function<void()> on_finished);
// Halts and frees the music, closes the device and the subsystem. Safe when not open.
void close();

// Loads a file for streaming, replacing (and halting) the music loaded before.
bool load(const std::string& path);
// Plays the loaded music once from its beginning.
bool play();
void set_volume(double volume);  // 0.0 to 1.0
void pause();
void resume();
void halt();
// True while a track is sounding; may answer false while paused.
bool busy();
// Where the loaded track is, in seconds; negative when the decoder cannot tell.
double position();
// Moves the playing track to `seconds` from its start.
bool seek(double seconds);
// Whether the device went away (unplugged, its sound server ended) since the last call.
bool device_lost();

// The library's description of the last failure.
std::string error();

}  // namespace corvell::audio_output
