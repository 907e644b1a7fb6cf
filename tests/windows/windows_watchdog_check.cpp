// The watchdog on Windows, under Wine. This check is both programs: started by hand it is the
// watchdog; as its child it is a player that crashes in a decoder call, then one ended from
// outside, one that fast-fails and one that aborts in decoder calls, and once started again it
// checks that the watchdog handed back the files to blame (and only them) and where the music
// stood, and ends normally.

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config_manager.h"
#include "logging.h"
#include "player_link.h"
#include "watchdog.h"
#include "wine_check.h"

namespace {

const std::string BAD_FILE = "Z:\\music\\01 bad \xC3\xA9t\xC3\xA9.wav";
const std::string GOOD_FILE = "Z:\\music\\02 good.wav";
const std::string FAST_FAIL_FILE = "Z:\\music\\03 fast-fail.wav";
const std::string ABORT_FILE = "Z:\\music\\04 abort.wav";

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

// Fast-fail (heap corruption, a broken stack cookie) runs no handler: the process ends at once
// with STATUS_STACK_BUFFER_OVERRUN. Wine's own fast-fail may differ, so the end is made as
// Windows makes it.
[[noreturn]] void fast_fail() {
    TerminateProcess(GetCurrentProcess(), 0xC0000409);
    ExitProcess(1);
}

// Players in a row: the first crashes in a decoder call on BAD_FILE, the second is ended from
// outside while it plays GOOD_FILE, paused, the third fast-fails while it plays FAST_FAIL_FILE,
// the fourth aborts while it opens ABORT_FILE, and the last checks what was handed back.
int play() {
    using namespace corvell::watchdog;
    connect();
    const auto& notes = restart_notes();
    if (!notes.restarted) {
        decoding(Reader::engine, BAD_FILE);
        end_as_if_crashed();
    }
    const bool bad_handed_back = notes.bad.size() == 1 && notes.bad.front() == BAD_FILE;
    if (notes.track == BAD_FILE) {  // the music went on after it
        decoding(Reader::audio, GOOD_FILE);
        listening(Listening::paused, GOOD_FILE, 1.5);
        TerminateProcess(GetCurrentProcess(), 1);  // as another process would end it
    }
    finished();  // the restarts after this come at once
    if (notes.track == GOOD_FILE) {
        const bool place_handed_back =
            bad_handed_back && notes.listening == Listening::paused && notes.place == 1.5;
        if (!place_handed_back) {
            return 3;  // a wrong hand-back ends abnormally, and the check fails
        }
        decoding(Reader::audio, FAST_FAIL_FILE);
        fast_fail();
    }
    if (notes.track == FAST_FAIL_FILE) {
        decoding(Reader::engine, ABORT_FILE);
        std::abort();
    }
    closing();
    const std::vector<std::string> banned = {BAD_FILE, FAST_FAIL_FILE, ABORT_FILE};
    return notes.track == ABORT_FILE && notes.bad == banned ? 0 : 3;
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
    check(log.find("(exit code 0xC0000409) while playing " + FAST_FAIL_FILE +
                   "; started again without it.") != std::string::npos,
          "fast-fail in a decoder call, which notes nothing, blames its file by its exit code");
    check(log.find("(exit code 0x00000003) while opening " + ABORT_FILE +
                   "; started again without it.") != std::string::npos,
          "an abort in a decoder call is noted and blames its file");
    if (corvell::wine_check::failures > 0) {
        std::printf("%s", log.c_str());
    }
    return corvell::wine_check::status();
}
