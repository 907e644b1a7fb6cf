// The watchdog on Windows, under Wine. This check is both programs: started by hand it is the
// watchdog; as its child it is a player that names a file and then ends abnormally, and once
// started again it checks that the watchdog handed that file back as bad, and ends normally.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "config_manager.h"
#include "logging.h"
#include "player_link.h"
#include "watchdog.h"
#include "wine_check.h"

namespace {

const std::string BAD_FILE = "Z:\\music\\01 bad \xC3\xA9t\xC3\xA9.wav";

// The exit code of an access violation: what a decoder's crash ends the player with. Raised
// by hand, so that Wine's crash dialog stays out of the way.
[[noreturn]] void end_as_if_crashed() {
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
    ExitProcess(1);
}

int play() {
    corvell::watchdog::connect();
    const auto& notes = corvell::watchdog::restart_notes();
    if (!notes.restarted) {
        corvell::watchdog::opening(BAD_FILE);
        end_as_if_crashed();
    }
    const bool handed_back =
        notes.bad.size() == 1 && notes.bad.front() == BAD_FILE && notes.resume_after == BAD_FILE;
    corvell::watchdog::finished();
    corvell::watchdog::closing();
    return handed_back ? 0 : 3;  // a wrong hand-back ends abnormally, and the check fails
}

}  // namespace

int main() {
    if (corvell::watchdog::is_player()) {
        return play();
    }
    std::error_code ignored;
    std::filesystem::remove(corvell::LOG_PATH, ignored);
    using corvell::wine_check::check;
    corvell::setup_logging(corvell::LOG_PATH, false, false);
    const int status = corvell::watchdog::run();
    check(status == 0, "the watchdog ends with status 0 once the player ends normally");
    const std::string log = corvell::wine_check::read(corvell::LOG_PATH);
    check(log.find("ERROR   watchdog: [ERROR] The player stopped unexpectedly (exit code "
                   "0xC0000005) while opening " +
                   BAD_FILE + "; started again without it.") != std::string::npos,
          "the log names the file and the cause");
    if (corvell::wine_check::failures > 0) {
        std::printf("%s", log.c_str());
    }
    return corvell::wine_check::status();
}
