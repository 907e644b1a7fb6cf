#pragma once

#include <string_view>

#include "watchdog_protocol.h"

// The player's end of the watchdog's stream. Every function does nothing unless this process
// was started by a watchdog. They may be called from any thread, the audio thread included:
// they allocate nothing, and take only the lock that keeps one line whole on the stream.
namespace corvell::watchdog {

// Whether this process is a player started by a watchdog (else it is to become one).
bool is_player();

// Takes the stream and the notes out of the environment (so that nothing this process starts
// inherits them). Call once, first thing in the player, before other threads start.
void connect();
const RestartNotes& restart_notes();

void beat();                           // the UI loop runs
void opening(std::string_view path);   // a decoder is about to read this file
void opened();                         // ... and is done with it
void sounding(std::string_view path);  // this file plays now
void silent();                         // nothing plays
void finished();                       // a track ended by itself
void closing();                        // a normal end has begun
void running();                        // the lock is held and the window shown

}  // namespace corvell::watchdog
