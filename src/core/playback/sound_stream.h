#pragma once

#include <cstdint>
#include <string>

// An output stream of the program's own to the system's sound server, for what SDL's device
// cannot do: Pause silences the server at once and keeps what it holds for Play, which goes on
// with the very sample that was to sound next, and a new track or a seek drops what was not
// heard of the music before. On Linux a PulseAudio stream (PipeWire's PulseAudio server too),
// with libpulse loaded at run time as SDL loads it, so the program also runs where it is
// missing; elsewhere there is none, and the output plays through SDL's device.
//
// Threads: the stream has a thread of its own, the audio thread, which calls `Fill` whenever
// the server asks for sound, and `Lost` once if the stream ends. Every other function is the
// engine thread's. The process has at most one stream.
namespace corvell::sound_stream {

// 16-bit signed samples in the machine's byte order, channels interleaved.
struct Format {
    int rate = 44'100;
    int channels = 2;
};

// Audio thread: fill `bytes` (whole frames) at `into`.
using Fill = void (*)(std::uint8_t* into, int bytes);
// Audio thread: the stream or its server went away. It must only notify.
using Lost = void (*)();

// Connects to the sound server and starts a stream that asks `fill` for sound. False, with
// `error` set, when there is no library or server or it does not answer within a second or
// two; nothing is left open then.
bool open(const Format& format, Fill fill, Lost lost, std::string& error);
// Ends the stream at once, dropping what it holds. Safe when not open.
void close();

// Stops the sound now and keeps what the server holds; `resume` plays it from where it stood.
void pause();
void resume();

// While one lives, the audio thread asks for no sound: a change of music, and the drop of what
// the server was given of the music before, happen as one step.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    bool _held = false;
};
// Drops what the server holds and was not heard yet; the server asks for sound again at once.
// Only while a Hold lives.
void drop_unheard();

// Seconds of sound handed to the server and not heard yet: what it holds, and what its device
// still has to play. 0 when not open.
double unheard_seconds();

// Whether the stream went away since it opened.
bool lost();

}  // namespace corvell::sound_stream
