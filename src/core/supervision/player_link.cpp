#include "player_link.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "child_process.h"

namespace corvell::watchdog {

namespace {

Channel g_link;        // set once by connect, before other threads start
std::mutex g_sending;  // one line at a time on the stream, from any thread
RestartNotes g_notes;

// "KIND PATH\n", built on the stack: the audio thread calls this. A path too long for a line
// is not sent; the watchdog would drop its line anyway.
void send(std::string_view kind, std::string_view path = {}) {
    if (!g_link.is_open()) {
        return;
    }
    std::array<char, MAX_LINE + 1> line;  // MAX_LINE and the line feed
    std::size_t used = kind.copy(line.data(), MAX_LINE);
    if (!path.empty()) {
        line[used++] = ' ';
        const auto encoded = encode_into(path, line.data() + used, MAX_LINE - used);
        if (!encoded) {
            return;
        }
        used += *encoded;
    }
    line[used++] = '\n';
    const std::lock_guard guard(g_sending);
    g_link.write_all(std::string_view(line.data(), used));  // a watchdog that is gone: play on
}

}  // namespace

bool is_player() {
    return std::getenv(LINK_VARIABLE) != nullptr;
}

void connect() {
    g_notes = parse_notes(take_variable(NOTES_VARIABLE));
    g_link = Channel::inherited(LINK_VARIABLE);
    beat();
}

const RestartNotes& restart_notes() {
    return g_notes;
}

void beat() {
    send("beat");
}

void opening(std::string_view path) {
    send("opening", path);
}

void opened() {
    send("opened");
}

void sounding(std::string_view path) {
    send("sounding", path);
}

void silent() {
    send("silent");
}

void finished() {
    send("finished");
}

void closing() {
    send("closing");
}

void running() {
    send("running");
}

}  // namespace corvell::watchdog
