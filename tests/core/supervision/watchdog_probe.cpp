// A watchdog and its players for watchdog_test, in one program as the real one is: started by
// hand it is the watchdog, logging to CORVELL_PROBE_LOG; as its child it is a player, and each
// player in turn fails in another way, checks what the one before it left in its notes, and
// the last one ends normally.

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
const std::string OVERFLOWS = "/music/overflows.wav";
const std::string TAKES_ALL = "/music/takes-all-memory.mp3";

[[noreturn]] void wait_for_ever() {
    for (;;) {
        ::pause();
    }
}

// `signal` from another process, as `kill` from a terminal or the kernel would send it.
[[noreturn]] void be_signalled_from_outside(const char* signal_option) {
    std::string kill = "kill";
    std::string signal = signal_option;
    std::string target = std::to_string(::getpid());
    char* argv[] = {kill.data(), signal.data(), target.data(), nullptr};
    pid_t killer = 0;
    ::posix_spawnp(&killer, "kill", nullptr, nullptr, argv, environ);
    wait_for_ever();
}

// A decoder that recurses far deeper than any stack, each level with a small buffer on it (so
// that it meets the guard page below the stack rather than jumping over it).
volatile int g_depth_limit = 1 << 30;

int recurse(int depth) {
    volatile char buffer[256];
    buffer[static_cast<unsigned>(depth) % sizeof buffer] = static_cast<char>(depth);
    return depth >= g_depth_limit ? 0 : recurse(depth + 1) + buffer[0];
}

// A decoder that takes memory until the kernel's out-of-memory killer ends the player: the
// kill comes from outside once the watchdog has seen the memory grow. It reads for a moment
// first, as a decoder does before it runs away: the watchdog sees the memory before the growth.
[[noreturn]] void take_all_memory() {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    constexpr std::size_t STEP = 32u << 20;
    for (std::size_t taken = 0; taken < (320u << 20); taken += STEP) {
        auto* block = static_cast<volatile char*>(std::malloc(STEP));
        for (std::size_t at = 0; block != nullptr && at < STEP; at += 4096) {
            block[at] = 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a few of the watchdog's looks
    be_signalled_from_outside("-KILL");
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
        decoding(Reader::engine, CRASHES);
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
        be_signalled_from_outside("-SEGV");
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
    // Each failure from here on follows a finished track: the restarts come at once.
    finished();
    if (notes.track.empty() && notes.listening == Listening::unknown &&
        bad_are(notes, {CRASHES, SPINS})) {
        // 5: nothing more was banned; a decoder call overflows its thread's stack.
        std::thread([] {
            decoding(Reader::engine, OVERFLOWS);
            recurse(0);
        }).join();
    }
    if (notes.track == OVERFLOWS) {
        // 6: that file was banned; now a decoder call takes all the memory.
        if (!bad_are(notes, {CRASHES, SPINS, OVERFLOWS})) {
            return 16;
        }
        decoding(Reader::audio, TAKES_ALL);
        take_all_memory();
    }
    if (notes.track == TAKES_ALL) {
        // 7: that file was banned too; the player is stopped from outside.
        if (!bad_are(notes, {CRASHES, SPINS, OVERFLOWS, TAKES_ALL})) {
            return 17;
        }
        listening(Listening::playing, PLAYS, 2.0);
        be_signalled_from_outside("-STOP");
    }
    // 8: nothing more was banned for the stop, and the music goes on where it was.
    const bool right = bad_are(notes, {CRASHES, SPINS, OVERFLOWS, TAKES_ALL}) &&
                       notes.track == PLAYS && notes.listening == Listening::playing;
    closing();
    return right ? 0 : 18;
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
