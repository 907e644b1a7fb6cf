// The real packaged program under its watchdog, with real processes: files that crash the
// decoder, a player killed, crashed or stopped from outside, and a crash loop. The music must
// come back by itself, without the file to blame, and the log must say what happened.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_files.h"
#include "environment.h"
#include "processes.h"
#include "single_instance.h"
#include "sound_server.h"
#include "temp_dir.h"
#include "wait_for.h"
#include "watchdog.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::read_file;
using test::wait_for;

const fs::path kAudio = CORVELL_TEST_AUDIO_DIR;

struct BadFile {
    const char* name;
    std::string content;
};

// Files that crash the decoder, through the preloaded stand-ins: a WAV of 0 channels
// (zero_channel_crash), and good WAVs named for it that overflow the stack of the thread that
// reads them, or take the memory the kernel then kills the player for (runaway_reader).
std::vector<BadFile> files_that_crash_the_decoder() {
    const std::string good = read_file(kAudio / "tone.wav");
    return {{"1-no-channels.wav", test::zero_channel_wav()},
            {"1-stack-overflow.wav", good},
            {"1-takes-all-memory.wav", good}};
}

int count_lines(const std::string& text, std::string_view needle) {
    std::istringstream lines(text);
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        found += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return found;
}

std::string last_lines(const std::string& text, std::size_t count = 15) {
    std::size_t start = text.size();
    for (std::size_t n = 0; n <= count && start != std::string::npos && start > 0; ++n) {
        start = text.rfind('\n', start - 1);
    }
    return start == std::string::npos ? text : text.substr(start + 1);
}

class WatchdogTest : public ::testing::Test {
protected:
    WatchdogTest() {
        fs::create_directories(install);
        fs::create_directories(music);
        fs::copy_file(CORVELL_PACKAGED_PROGRAM, install / "Corvell_MediaPlayer");
        const nlohmann::json settings = {{"music_folder", music.string()},
                                         {"update_enabled", false}};
        std::ofstream(install / "config.json") << settings.dump();
        setenv("QT_QPA_PLATFORM", CORVELL_TEST_QT_PLATFORM, 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
        unsetenv("SDL_DISKAUDIODELAY");  // real time: the tracks play as long as they last
        setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
        test::preload(CORVELL_ZERO_CHANNEL_CRASH);
        test::preload(CORVELL_RUNAWAY_READER);
    }

    ~WatchdogTest() override {
        unsetenv("LD_PRELOAD");
        for (const pid_t id : processes()) {  // a new start's included
            kill(id, SIGKILL);
        }
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Enough that a player killed twice from outside, blamed on what it played, still has
    // music left.
    void add_good_tracks() {
        for (const char* name : {"tone.wav", "tone.ogg", "tone.flac"}) {
            fs::copy_file(kAudio / name, music / (std::string("5-") + name));
        }
    }

    void start() {
        std::string program = (install / "Corvell_MediaPlayer").string();
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    }

    // The watchdog's child, read from /proc.
    std::optional<pid_t> player() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            std::istringstream stat(read_file(entry.path() / "stat"));
            pid_t id = 0;
            std::string name;
            char state = 0;
            pid_t parent = 0;
            // The name is in parentheses and has no spaces for our program.
            if (stat >> id >> name >> state >> parent && parent == pid && pid > 0) {
                return id;
            }
        }
        return std::nullopt;
    }

    std::string log() const { return read_file(install / "media_player.log"); }

    // Every process of the installed program, whoever started it.
    std::vector<pid_t> processes() const {
        return test::processes_of(install / "Corvell_MediaPlayer");
    }

    // A player of the program whose watchdog runs.
    std::optional<pid_t> child_of_a_watchdog() const { return test::child_among(processes()); }

    // Not ended (nor a zombie left to a parent that does not reap it).
    static bool running(pid_t id) {
        const std::string stat = read_file("/proc/" + std::to_string(id) + "/stat");
        const auto name_end = stat.rfind(')');
        return name_end != std::string::npos && name_end + 2 < stat.size() &&
               stat[name_end + 2] != 'Z';
    }

    bool sound_since(fs::file_time_type since) const { return test::sound_since(output, since); }

    bool sound_after_restart(std::string_view logged, std::chrono::seconds limit) {
        if (!wait_for([&] { return log().find(logged) != std::string::npos; }, limit)) {
            return false;
        }
        const auto restarted = fs::file_time_type::clock::now();
        return wait_for([&] { return sound_since(restarted); }, limit);
    }

    // Ends the program with SIGTERM and answers its exit status (-1: it did not end).
    int terminate() {
        kill(pid, SIGTERM);
        int status = -1;
        if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
            return -1;
        }
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    test::TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path music = dir.path() / "music";
    const fs::path output = dir.path() / "out.raw";
    pid_t pid = 0;
};

TEST_F(WatchdogTest, FileThatCrashesTheDecoderIsSkippedAndTheMusicComesBack) {
    for (const auto& [name, content] : files_that_crash_the_decoder()) {
        SCOPED_TRACE(name);
        fs::remove_all(music);
        fs::create_directories(music);
        const fs::path bad = music / name;
        std::ofstream(bad, std::ios::binary) << content;
        add_good_tracks();

        const auto started = Clock::now();
        start();
        const std::string logged = "while opening " + bad.string() + "; started again without it.";
        ASSERT_TRUE(sound_after_restart(logged, 30s)) << last_lines(log());
        const auto heard =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        std::cout << name << ": music heard " << heard.count() << " ms after the start\n";
        // A crash, or a hang the watchdog ended (the huge tag may take either road: under
        // AddressSanitizer its report spins in the decoder's call for long).
        std::string text = log();
        EXPECT_TRUE(
            text.find("ERROR   watchdog: [ERROR] The player stopped ") != std::string::npos ||
            text.find("ERROR   watchdog: [ERROR] The player was ended: ") != std::string::npos)
            << last_lines(text);

        std::this_thread::sleep_for(1500ms);  // the list goes round: the file stays skipped
        text = log();
        EXPECT_EQ(text.find(logged), text.rfind(logged)) << "logged more than once";
        EXPECT_EQ(terminate(), 0) << last_lines(log());
        fs::remove(install / "media_player.log");
    }
}

// A shop whose folder holds one track on repeat: kills and crashes sent from outside while it
// sounds blame no file, however often they come.
// A watchdog that dies (it crashed, or was killed) leaves the music playing, and the player
// hands it to a new start of the program within seconds: a crash made afterwards is restarted.
TEST_F(WatchdogTest, PlayerWhoseWatchdogDiedIsWatchedAgain) {
    add_good_tracks();
    start();
    ASSERT_TRUE(wait_for([&] { return sound_since(fs::file_time_type::min()); }, 30s));
    const auto orphan = player();
    ASSERT_TRUE(orphan);
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    pid = 0;
    const auto killed = Clock::now();
    ASSERT_TRUE(wait_for(
        [&] {
            return log().find(
                       "main: The new start has taken the music over, watched; this one "
                       "ends.") != std::string::npos;
        },
        30s))
        << last_lines(log());
    EXPECT_NE(log().find("takes the music over, so that it is watched again."), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return !running(*orphan); }, 20s)) << "the old player goes";
    const auto after_hand_over = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(after_hand_over); }, 20s)) << last_lines(log());
    std::cout
        << "music from the new start "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
        << " ms after the watchdog was killed\n";
    EXPECT_NE(log().find("main: After the restart the music goes on at"), std::string::npos)
        << "the new start goes on where the music stood\n"
        << last_lines(log());

    // Watched again: a crash of the new player is restarted.
    const auto watched = child_of_a_watchdog();
    ASSERT_TRUE(watched) << "no watchdog with a player";
    EXPECT_NE(*watched, *orphan);
    kill(*watched, SIGSEGV);
    ASSERT_TRUE(
        sound_after_restart("The player stopped unexpectedly (SIGSEGV); started again.", 30s))
        << last_lines(log());
}

TEST_F(WatchdogTest, PlayerKilledOrCrashedFromOutsideComesBackWithNothingBanned) {
    fs::copy_file(kAudio / "tone.ogg", music / "only.ogg");
    start();
    for (const int number : {SIGSEGV, SIGSEGV, SIGKILL, SIGSEGV, SIGSEGV}) {
        SCOPED_TRACE(strsignal(number));
        fs::remove(install / "media_player.log");
        const auto before = fs::file_time_type::clock::now();
        ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 20s)) << last_lines(log());
        const auto victim = player();
        ASSERT_TRUE(victim);
        kill(*victim, number);
        ASSERT_TRUE(sound_after_restart("The player stopped unexpectedly (SIG", 20s))
            << last_lines(log());
        EXPECT_NE(log().find("No file was to blame"), std::string::npos) << last_lines(log());
        EXPECT_EQ(log().find("without it"), std::string::npos) << last_lines(log());
        EXPECT_NE(player(), victim);
    }
    EXPECT_EQ(terminate(), 0) << last_lines(log());
}

TEST_F(WatchdogTest, HungPlayerIsEndedAndComesBack) {
    add_good_tracks();
    start();
    const auto before = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 15s)) << last_lines(log());
    const auto victim = player();
    ASSERT_TRUE(victim);
    kill(*victim, SIGSTOP);
    const auto stopped = Clock::now();
    ASSERT_TRUE(sound_after_restart("The player stopped responding for 10 s", 30s))
        << last_lines(log());
    EXPECT_NE(log().find("No file was to blame"), std::string::npos) << last_lines(log());
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    std::cout << "music back " << back.count() << " ms after the player hung\n";
    EXPECT_NE(player(), victim);
    EXPECT_EQ(terminate(), 0) << last_lines(log());
}

// A logout's SIGTERM while the sound server is stuck: closing SDL's device (named with
// SDL_AUDIODRIVER) waits for the server; our own stream's close never does. A second SIGTERM a
// moment later ends the program at once.
TEST_F(WatchdogTest, SecondSignalEndsACloseThatHangs) {
    if (!test::SoundServer::available()) {
        GTEST_SKIP() << "pulseaudio is not installed";
    }
    test::SoundServer server;
    ASSERT_TRUE(server.start());
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    add_good_tracks();
    start();
    ASSERT_TRUE(wait_for([&] { return server.has_client_stream(); }, 15s)) << last_lines(log());
    const auto player_pid = player();
    ASSERT_TRUE(player_pid);
    server.freeze();
    kill(*player_pid, SIGTERM);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the close did not hang: nothing was shown";
    const auto second = Clock::now();
    kill(*player_pid, SIGTERM);
    int status = -1;
    EXPECT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s));
    pid = 0;
    std::cout
        << "ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second).count()
        << " ms after the second signal\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    server.thaw();
    unsetenv("PULSE_SERVER");
}

TEST_F(WatchdogTest, CrashLoopEndsWithAClearError) {
    for (int n = 0; n < watchdog::RESTART_LIMIT + 2; ++n) {
        std::ofstream(music / ("bad-" + std::to_string(n) + ".wav"), std::ios::binary)
            << test::zero_channel_wav();
    }
    start();
    int status = -1;
    ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s))
        << last_lines(log());
    pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = log();
    EXPECT_EQ(count_lines(text, "watchdog: [ERROR] The player stopped unexpectedly ("),
              watchdog::RESTART_LIMIT)
        << text;
    EXPECT_NE(last_lines(text, 1).find("[ERROR] The player stopped unexpectedly 6 times in 10 "
                                       "minutes; not starting it again."),
              std::string::npos)
        << text;
}

// An update's new version waits for the old one's lock longer than the watchdog waits for a
// beat: it beats meanwhile, so it is not taken for hung, and plays once the old one is gone.
TEST_F(WatchdogTest, WaitingForTheOldVersionsLockIsNoHang) {
    add_good_tracks();
    start();
    const pid_t old_version = pid;
    const auto before = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 15s)) << last_lines(log());
    setenv(single_instance::HANDOVER_VARIABLE, std::to_string(old_version).c_str(), 1);
    start();  // the new version
    unsetenv(single_instance::HANDOVER_VARIABLE);
    const pid_t new_version = pid;
    std::this_thread::sleep_for(watchdog::HANG_LIMIT + 2s);
    pid = old_version;
    EXPECT_EQ(terminate(), 0) << last_lines(log());
    pid = new_version;
    const auto handed = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(handed); }, 15s)) << last_lines(log());
    EXPECT_EQ(log().find("The player stopped responding"), std::string::npos) << last_lines(log());
    EXPECT_EQ(terminate(), 0) << last_lines(log());
}

// The music folder on a share that answers slowly or goes away (slow_storage.cpp, preloaded):
// the program's UI loop never waits for it, so the watchdog never takes it for hung.
class ShareTest : public WatchdogTest {
protected:
    ShareTest() {
        setenv("LD_PRELOAD", CORVELL_SLOW_STORAGE, 1);
        setenv("CORVELL_SLOW_UNDER", music.c_str(), 1);
        setenv("CORVELL_STALL_FLAG", stall_flag.c_str(), 1);
        const char* asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    }
    ~ShareTest() override {
        fs::remove(stall_flag);
        for (const char* name : {"LD_PRELOAD", "CORVELL_SLOW_UNDER", "CORVELL_SLOW_US",
                                 "CORVELL_STALL_FLAG", "CORVELL_STALL_LISTING_FLAG"}) {
            unsetenv(name);
        }
    }

    bool restarted() const {
        const std::string text = log();
        return text.find("The player stopped") != std::string::npos ||
               text.find("The player was ended") != std::string::npos;
    }

    const fs::path stall_flag = dir.path() / "share-away";
};

// 20,000 entries at 0.6 ms a look take longer than the watchdog waits for a beat: the files a
// playlist.json names, looked for one by one after its list, or a folder's entries, listed.
TEST_F(ShareTest, ALongReadOfASlowShareIsNoHang) {
    setenv("CORVELL_SLOW_US", "600", 1);
    for (const bool manifest : {true, false}) {
        SCOPED_TRACE(manifest ? "with playlist.json" : "scanned");
        fs::remove_all(music);
        fs::create_directories(music);
        nlohmann::json tracks = nlohmann::json::array();
        for (int n = 0; n < 20'000; ++n) {
            const std::string name = "track" + std::to_string(100'000 + n) + ".wav";
            if (n < 3 || !manifest) {
                fs::copy_file(kAudio / "tone.wav", music / name);
            }
            tracks.push_back({{"file", name}});
        }
        if (manifest) {
            std::ofstream(music / "playlist.json") << nlohmann::json{{"tracks", tracks}}.dump();
        }
        const auto started = Clock::now();
        start();
        const auto before = fs::file_time_type::clock::now();
        ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 90s)) << last_lines(log());
        std::cout
            << (manifest ? "with" : "without") << " playlist.json: music "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms after the start\n";
        EXPECT_FALSE(restarted()) << last_lines(log());
        EXPECT_EQ(terminate(), 0) << last_lines(log());
        fs::remove(install / "media_player.log");
    }
}

// A player killed from outside while its folder takes long to list: the one started again plays
// the recorded track from its place at once, without waiting for the list, which follows.
TEST_F(ShareTest, RestartPlaysTheRecordedTrackBeforeTheFolderIsListed) {
    const fs::path track = music / "0-long.wav";
    test::write_tone(track, 30.0);
    add_good_tracks();
    const fs::path listing_stalled = dir.path() / "listing-stalled";
    setenv("CORVELL_STALL_LISTING_FLAG", listing_stalled.c_str(), 1);
    start();
    const auto before = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 15s)) << last_lines(log());
    std::this_thread::sleep_for(1500ms);  // a place in the track for the record
    std::ofstream(listing_stalled) << "listing takes long";
    const auto victim = player();
    ASSERT_TRUE(victim);
    kill(*victim, SIGSEGV);
    ASSERT_TRUE(sound_after_restart("The player stopped unexpectedly (SIG", 20s))
        << last_lines(log());
    std::string text = log();
    EXPECT_EQ(count_lines(text, "The music folder was read:"), 1) << last_lines(text);
    const std::string goes_on = "After the restart the music goes on at ";
    const auto said = text.find(goes_on);
    ASSERT_NE(said, std::string::npos) << last_lines(text);
    EXPECT_GE(std::stod(text.substr(said + goes_on.size())), 0.5) << last_lines(text);
    EXPECT_NE(text.find(" s of " + track.string() + " while the folder is read."),
              std::string::npos)
        << last_lines(text);

    fs::remove(listing_stalled);
    EXPECT_TRUE(wait_for(
        [&] { return count_lines(log(), "The music folder was read: 4 tracks.") == 2; }, 15s))
        << last_lines(log());
    const auto listed = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(listed); }, 15s)) << last_lines(log());
    EXPECT_EQ(terminate(), 0) << last_lines(log());
    unsetenv("CORVELL_STALL_LISTING_FLAG");
}

// A playlist.json of 20,000 tracks on a share that answers in 30 ms: looking for each file takes
// ten minutes, and the music does not wait for it.
TEST_F(ShareTest, StartPlaysBeforeTheFilesOfAPlaylistAreLookedFor) {
    setenv("CORVELL_SLOW_US", "30000", 1);
    nlohmann::json tracks = nlohmann::json::array();
    for (int n = 0; n < 20'000; ++n) {
        const std::string name = "track" + std::to_string(100'000 + n) + ".wav";
        if (n < 3) {
            fs::copy_file(kAudio / "tone.wav", music / name);
        }
        tracks.push_back({{"file", name}});
    }
    std::ofstream(music / "playlist.json") << nlohmann::json{{"tracks", tracks}}.dump();
    start();
    const auto before = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 60s)) << last_lines(log());
    const std::string text = log();
    EXPECT_NE(text.find("The music folder was read: 20000 tracks."), std::string::npos)
        << last_lines(text);
    EXPECT_EQ(text.find("Every file of the list was looked for"), std::string::npos)
        << last_lines(text);
    EXPECT_FALSE(restarted()) << last_lines(text);
    EXPECT_EQ(terminate(), 0) << last_lines(log());
}

// The share goes away for longer than the watchdog waits for a beat while a track plays, then
// comes back: the player is never restarted, and the music goes on.
TEST_F(ShareTest, AShareThatGoesAwayWhileATrackPlaysIsWaitedFor) {
    add_good_tracks();
    start();
    const auto before = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 15s)) << last_lines(log());
    const auto playing = player();
    std::ofstream(stall_flag) << "away";
    std::this_thread::sleep_for(watchdog::HANG_LIMIT + 5s);
    EXPECT_EQ(player(), playing);
    EXPECT_FALSE(restarted()) << last_lines(log());
    fs::remove(stall_flag);
    const auto back = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(back); }, 15s)) << last_lines(log());
    EXPECT_EQ(player(), playing);
    EXPECT_EQ(terminate(), 0) << last_lines(log());
}

// A logout while the share is away: the engine waits on it and cannot stop; the program ends
// all the same, within seconds, with the settings written.
TEST_F(ShareTest, ACloseWhileTheShareIsAwayEndsAllTheSame) {
    add_good_tracks();
    start();
    const auto before = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(before); }, 15s)) << last_lines(log());
    std::ofstream(stall_flag) << "away";
    // The next track's file (or the next read of this one) waits for the share.
    ASSERT_TRUE(wait_for([&] { return fs::exists(stall_flag.string() + ".waited"); }, 15s));
    const auto asked = Clock::now();
    kill(pid, SIGTERM);
    int status = -1;
    EXPECT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s))
        << last_lines(log());
    pid = 0;
    std::cout << "ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
              << " ms after SIGTERM, the share away\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(log().find("The music did not stop within 3 s (its storage does not answer); "
                         "closing at once."),
              std::string::npos)
        << last_lines(log());
    fs::remove(stall_flag);
}

}  // namespace
}  // namespace corvell
