#pragma once

#include <string_view>

#include "player_record.h"
#include "watchdog_protocol.h"

// The player's end of what links it to its watchdog: the stream, for what the UI loop says
// (it runs, it closes), and the record, for what the player's readers and its sound do. Every
// function does nothing unless this process was started by a watchdog. None ever waits on the
// watchdog: a watchdog that stops reading loses lines, never the music.
namespace corvell::watchdog {

// Whether this process is a player started by a watchdog (else it is to become one).
bool is_player();

// Takes the stream, the record and the notes out of the environment (so that nothing this
// process starts inherits them), and notes crashes in the record from now on. Call once, first
// thing in the player, before other threads start.
void connect();
const RestartNotes& restart_notes();

// Whether this player had a watchdog that has ended since (its stream closed): nothing would
// start it again after a crash. A new start of the program can take the music over.
bool watchdog_lost();
// Where the music stands now, and the files banned so far: the notes a new start's first
// player goes on from, as after a restart.
RestartNotes notes_to_go_on();

// On the stream, from any thread but the audio thread.
void beat();     // the UI loop runs
void closing();  // a normal end has begun
void running();  // the lock is held and the window shown

// In the record, from any thread, the audio thread included: they allocate nothing, take no
// lock and return at once.
void decoding(Reader reader, std::string_view path);  // a decoder call on this file begins
void decoded(Reader reader);                          // ... and returned
void waiting(Reader reader, bool waiting);            // inside it, the file's storage is asked
void sounding(bool sounding);                         // whether something plays now
void finished();                                      // a track ended by itself
// Where the music stands as the person at the shop left it: `track` and `place`, in seconds.
void listening(Listening state, std::string_view track, double place);

}  // namespace corvell::watchdog
