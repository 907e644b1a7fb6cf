// A watchdog and its players for watchdog_test, in one program as the real one is: started by
// hand it is the watchdog, logging to CORVELL_PROBE_LOG; as its child it is a player, and each
// player in turn fails in another way, checks what the one before it left in its notes, and
// the last one ends normally.

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logging.h"
#include "player_link.h"
#include "watchdog.h"

extern char** environ;

namespace {

using namespace corvell::watchdog;

const std::string CRASHES = "/music/crashes \xC3\xA9.wav";
const std::string PLAYS = "/music/plays.ogg";
const std::string SPINS = "/music/spins.mp3";
const std::string WAITS = "/music/waits.flac";

[[noreturn]] void wait_for_ever() {
    for (;;) {
        ::pause();
    }
}

// SIGSEGV from another process, as `kill -SEGV` from a terminal or a hang elsewhere would.
[[noreturn]] void be_killed_from_outside() {
    const std::string pid = std::to_string(::getpid());
    std::string kill = "kill";
    std::string signal = "-SEGV";
    std::string target = pid;
    char* argv[] = {kill.data(), signal.data(), target.data(), nullptr};
    pid_t killer = 0;
    ::posix_spawnp(&killer, "kill", nullptr, nullptr, argv, environ);
    wait_for_ever();
}

// A decoder that loops for ever: it uses the processor, and never returns.
[[noreturn]] void spin() {
    std::atomic<unsigned long> turns{0};
    for (;;) {
        turns.fetch_add(1, std::memory_order_relaxed);
    }
}

bool bad_are(const RestartNotes& notes, const std::vector<std::string>& files) {
    return notes.bad == files;
}

int play() {
    connect();
    const RestartNotes& notes = restart_notes();
    if (!notes.restarted) {
        // 1: a decoder crashes on a file it opens.
        decoding(Reader::loader, CRASHES);
        std::raise(SIGSEGV);
    }
    if (notes.track == CRASHES) {
        // 2: the music went on after it; now paused, the player is killed from outside while
        // the audio thread is inside a decoder call.
        if (!bad_are(notes, {CRASHES}) || notes.listening != Listening::playing) {
            return 12;
        }
        listening(Listening::paused, PLAYS, 1.5);
        decoding(Reader::audio, PLAYS);
        be_killed_from_outside();
    }
    if (notes.track == PLAYS) {
        // 3: nothing more was banned, and the pause and its place came back; the audio
        // thread's decoder loops while the UI loop still beats.
        if (!bad_are(notes, {CRASHES}) || notes.listening != Listening::paused ||
            notes.place != 1.5) {
            return 13;
        }
        std::thread([] {
            for (;;) {
                beat();
                std::this_thread::sleep_for(BEAT_INTERVAL);
            }
        }).detach();
        decoding(Reader::audio, SPINS);
        spin();
    }
    if (notes.track == SPINS) {
        // 4: the spinning file was banned; now a decoder call waits without using the
        // processor, as a player stopped from outside does.
        if (!bad_are(notes, {CRASHES, SPINS})) {
            return 14;
        }
        decoding(Reader::audio, WAITS);
        wait_for_ever();
    }
    // 5: nothing more was banned; the music starts as usual.
    const bool right = bad_are(notes, {CRASHES, SPINS}) && notes.track.empty() &&
                       notes.listening == Listening::unknown;
    finished();
    closing();
    return right ? 0 : 15;
}

}  // namespace

int main() {
    if (is_player()) {
        return play();
    }
    const char* log = std::getenv("CORVELL_PROBE_LOG");
    corvell::setup_logging(log != nullptr ? log : "watchdog_probe.log", false, false);
    return run();
}
