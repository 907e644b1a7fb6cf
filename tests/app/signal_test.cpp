// The real packaged program ends on SIGTERM, SIGINT and SIGHUP as it does when its window is
// closed: music stopped, settings written, the reason in the log, exit status 0.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment.h"
#include "processes.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::read_file;
using test::wait_for;

// Trailing newlines are dropped first, so "a\nbc\n" gives end 3, start 1 and "bc". With no newline
// before the text, start is npos and end - start wraps round to end + 1, the full length; empty
// text gives an empty string.
std::string last_line(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

TEST(SignalTest, EachSignalClosesTheProgramLikeItsWindow) {
    const struct {
        int number;
        const char* logged;
    } signals[] = {{SIGTERM, "main: Closing on signal 15 (Terminated)."},
                   {SIGINT, "main: Closing on signal 2 (Interrupt)."},
                   {SIGHUP, "main: Closing on signal 1 (Hangup)."}};
    for (const auto& [number, logged] : signals) {
        test::TempDir dir;
        const fs::path install = dir.path() / "install";
        const fs::path music = dir.path() / "music";
        fs::create_directories(install);
        fs::create_directories(music);
        // The program runs from a copy because its settings and log are read and written beside
        // it, in install.
        fs::copy_file(CORVELL_PACKAGED_PROGRAM, install / "Corvell_MediaPlayer");
        fs::copy_file(fs::path(CORVELL_TEST_AUDIO_DIR) / "tone.wav", music / "a.wav");
        const nlohmann::json settings = {
            {"music_folder", music.string()}, {"volume", 35}, {"update_enabled", false}};
        // The temporary stream closes at the end of this statement, so the settings are on disk
        // before the program starts.
        std::ofstream(install / "config.json") << settings.dump();

        const fs::path output = dir.path() / "out.raw";
        // Set in the test's own environment, which the child receives through environ. SDL's disk
        // driver writes the sound to out.raw instead of a device.
        setenv("QT_QPA_PLATFORM", CORVELL_TEST_QT_PLATFORM, 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
        std::string program = (install / "Corvell_MediaPlayer").string();
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        // On an error file_size returns the largest uintmax_t, which is also above 0, so ec must
        // be checked while the file does not exist yet.
        const bool playing = wait_for([&] {
            std::error_code ec;
            return fs::file_size(output, ec) > 0 && !ec;
        });
        // Not fatal, so that the child is still signalled and reaped below.
        EXPECT_TRUE(playing) << read_file(install / "media_player.log");

        kill(pid, number);
        int status = -1;
        // With WNOHANG waitpid returns 0 while the child runs, and its pid once it has ended.
        ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s));
        // A signal left to its default action would end the child with WIFEXITED false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << logged << ": " << status;
        const std::string log = read_file(install / "media_player.log");
        EXPECT_NE(last_line(log).find(logged), std::string::npos) << log;
        nlohmann::json saved;
        ASSERT_NO_THROW(saved = nlohmann::json::parse(read_file(install / "config.json")));
        EXPECT_EQ(saved["music_folder"], music.string());
        EXPECT_EQ(saved["volume"], 35);
        // The test wrote only three settings, so nine show that the program saved the file itself.
        EXPECT_EQ(saved.size(), 9u);
    }
}

}  // namespace
}  // namespace corvell
