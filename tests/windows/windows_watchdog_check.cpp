// The watchdog on Windows, under Wine. This check is both programs: started by hand it is the
// watchdog; as its child it is a player that crashes in a decoder call, then one ended from
// outside, and once started again it checks that the watchdog handed back the file to blame
// (and only it) and where the music stood, and ends normally.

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
const std::string GOOD_FILE = "Z:\\music\\02 good.wav";

// A decoder's access violation as the program notes it: the exception goes through the filter
// the player set, and the process ends with its code. Raised by hand, so that Wine's crash
// dialog stays out of the way.
[[noreturn]] void end_as_if_crashed() {
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    if (filter != nullptr) {
        filter(&pointers);
    }
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
    ExitProcess(1);
}

// Three players in a row: the first crashes in a decoder call on BAD_FILE, the second is ended
// from outside while it plays GOOD_FILE, paused, and the third checks what was handed back.
int play() {
    using namespace corvell::watchdog;
    connect();
    const auto& notes = restart_notes();
    if (!notes.restarted) {
        decoding(Reader::loader, BAD_FILE);
        end_as_if_crashed();
    }
    const bool bad_handed_back = notes.bad.size() == 1 && notes.bad.front() == BAD_FILE;
    if (notes.track == BAD_FILE) {  // the music went on after it
        decoding(Reader::audio, GOOD_FILE);
        listening(Listening::paused, GOOD_FILE, 1.5);
        TerminateProcess(GetCurrentProcess(), 1);  // as another process would end it
    }
    const bool place_handed_back =
        notes.track == GOOD_FILE && notes.listening == Listening::paused && notes.place == 1.5;
    finished();
    closing();
    // A wrong hand-back ends abnormally, and the check fails.
    return bad_handed_back && place_handed_back ? 0 : 3;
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
    check(log.find("started again. No file was to blame: it was ended from outside") !=
              std::string::npos,
          "an end from outside blames no file");
    if (corvell::wine_check::failures > 0) {
        std::printf("%s", log.c_str());
    }
    return corvell::wine_check::status();
}
