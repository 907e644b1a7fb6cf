#include "player_engine.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <SDL_mixer.h>

#include "audio_files.h"
#include "audio_output.h"
#include "environment.h"
#include "log_capture.h"
#include "processes.h"
#include "reads_never_block.h"
#include "temp_dir.h"
#include "wait_for.h"
#ifndef _WIN32
#include "sound_server.h"
#endif

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAudio = CORVELL_TEST_AUDIO_DIR;
constexpr const char* kNothingPlayable =
    "None of the files in this folder could be played. Try another folder.";
constexpr const char* kCouldNotPlay = "player_engine warning could not play ";

Item track_at(const fs::path& path) {
    Item item;
    item.path = path.string();
    item.title = path.filename().string();
    return item;
}

// Silence as 8-bit mono PCM at 8 kHz, then a loud constant: the two parts tell apart where in
// the track the output is.
void write_quiet_then_loud_wav(const fs::path& path, int quiet_seconds, int loud_seconds) {
    test::write_silent_wav(path, quiet_seconds + loud_seconds);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(44);
    file << std::string(8000u * static_cast<unsigned>(quiet_seconds), '\x90')
         << std::string(8000u * static_cast<unsigned>(loud_seconds), '\xff');
}

// How many of this process's open files are in `folder`.
int open_files_in(const fs::path& folder) {
    int count = 0;
    std::error_code ec;
#ifdef _WIN32
    // SDL opens a file without letting it be renamed, so one still open will not move.
    for (const auto& file : fs::directory_iterator(folder, ec)) {
        fs::path moved = file.path();
        moved += ".moved";
        std::error_code held;
        fs::rename(file.path(), moved, held);
        count += held ? 1 : 0;
        if (!held) {
            fs::rename(moved, file.path(), held);
        }
    }
#else
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec);
        count += !ec && target.string().starts_with(folder.string()) ? 1 : 0;
    }
#endif
    return count;
}

// Real SDL2_mixer on SDL's disk driver writing to /dev/null: short tracks end in a few
// milliseconds instead of their real length. SDL for Windows reads the driver's two settings
// into one buffer, the second over the first: there it keeps its real-time pace, so that the
// file name holds.
class PlayerTest : public ::testing::Test {
protected:
    PlayerTest() {
        setenv("SDL_AUDIODRIVER", "disk", 1);
#ifdef _WIN32
        setenv("SDL_DISKAUDIOFILE", "NUL", 1);
#else
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        setenv("SDL_DISKAUDIODELAY", "1", 1);
#endif
    }

    // Copies each fixture into the temporary folder as its own track: 00-tone.wav, ...
    std::vector<Item> tracks(const std::vector<std::string>& fixtures) {
        std::vector<Item> items;
        for (const auto& fixture : fixtures) {
            const auto name =
                (items.size() < 10 ? "0" : "") + std::to_string(items.size()) + "-" + fixture;
            const auto path = dir.path() / name;
            if (fs::exists(kAudio / fixture)) {
                fs::copy_file(kAudio / fixture, path);
            }
            items.push_back(track_at(path));
        }
        return items;
    }

    // Calls `tick` as the window's poll would, until `done` holds; false after 20 s.
    template <typename Done>
    bool tick_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            player.tick();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Keeps ticking for `span`, as the poll does while nobody touches the window.
    void tick_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        tick_until([&] { return std::chrono::steady_clock::now() > until; });
    }

    void on_change() {
        ++changes;
        if (player.playing && !player.paused &&
            (started.empty() || started.back() != player.index)) {
            started.push_back(player.index);
        }
    }

    test::TempDir dir;
    test::LogCapture log;
    int changes = 0;
    std::vector<int> started;  // each track that began playing, in turn
    std::atomic<int> finished{0};
    std::atomic<std::thread::id> finished_on{};
    Player player{[this] { on_change(); },
                  [this] {
                      finished_on = std::this_thread::get_id();
                      ++finished;
                  }};
};

TEST_F(PlayerTest, PlaysEveryDecodableFormatInTurn) {
    player.set_items(tracks({"tone.wav", "tone.ogg", "tone.flac", "tone.mp3"}));
    player.repeat = "off";
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(player.index, 3);
    EXPECT_EQ(player.error, "");
    EXPECT_TRUE(player.bad().empty());
    EXPECT_EQ(log.count(kCouldNotPlay), 0) << log.text();
}

#ifndef _WIN32
// Named pipes: POSIX-only.
TEST_F(PlayerTest, SkipsBadTracksOnceAndRemembersThem) {
    auto items = tracks({"tone.wav", "tone.m4a", "corrupt.mp3", "empty.ogg", "folder.mp3",
                         "pipe.mp3", "gone.mp3", "tone.ogg"});
    fs::create_directory(items[4].path);
    // A named pipe with no writer: opening it would block the caller for ever.
    ASSERT_EQ(mkfifo(items[5].path.c_str(), 0600), 0);
    player.set_items(items);
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return started.size() == 3; }));

    EXPECT_EQ(started, (std::vector<int>{0, 7, 0}));
    EXPECT_EQ(player.bad(), (std::set<int>{1, 2, 3, 4, 5, 6}));
    for (int position = 1; position <= 6; ++position) {
        EXPECT_EQ(player.items[static_cast<std::size_t>(position)].missing, position == 6);
    }
    // Five files failed to open, each once; the missing one is not worth a warning.
    EXPECT_EQ(log.count(kCouldNotPlay), 5) << log.text();
    EXPECT_EQ(log.count("pipe.mp3: not a regular file"), 1);
    EXPECT_EQ(log.count("folder.mp3: not a regular file"), 1);
}
#endif

TEST_F(PlayerTest, FileDeletedWhilePlayingIsSkippedAndMarkedMissing) {
    player.set_items(tracks({"tone.wav", "tone.ogg", "tone.flac"}));
    ASSERT_TRUE(player.play());
    fs::remove(player.items[1].path);
    ASSERT_TRUE(tick_until([&] { return player.index == 2; }));
    EXPECT_EQ(player.bad(), std::set<int>{1});
    EXPECT_TRUE(player.items[1].missing);
    EXPECT_EQ(player.error, "");
}

TEST_F(PlayerTest, AllTracksUnplayableGivesUpAfterOneRound) {
    player.set_items(tracks({"tone.m4a", "corrupt.mp3", "empty.ogg", "gone.mp3"}));
    changes = 0;
    EXPECT_FALSE(player.play());
    EXPECT_FALSE(player.playing);
    EXPECT_EQ(player.error, kNothingPlayable);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(log.count(kCouldNotPlay), 3);
    EXPECT_EQ(player.bad(), (std::set<int>{0, 1, 2, 3}));

    // Bad files are not opened again while the list stays loaded.
    EXPECT_FALSE(player.play());
    EXPECT_EQ(log.count(kCouldNotPlay), 3);
}

TEST_F(PlayerTest, RepeatOffStopsAfterTheLastTrackAndPlayStartsItAgain) {
    player.set_items(tracks({"tone.wav", "tone.ogg"}));
    player.repeat = "off";
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    EXPECT_EQ(player.index, 1);
    EXPECT_EQ(player.error, "");
    EXPECT_TRUE(player.play());
    EXPECT_EQ(player.index, 1);
}

TEST_F(PlayerTest, RepeatOffWithUnplayableLastTrackKeepsTheTrackThatPlayed) {
    player.set_items(tracks({"tone.wav", "tone.m4a"}));
    player.repeat = "off";
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    EXPECT_EQ(player.error, kNothingPlayable);
    EXPECT_EQ(player.index, 0);
    ASSERT_NE(player.current(), nullptr);
    EXPECT_EQ(player.current()->title, "00-tone.wav");
}

TEST_F(PlayerTest, RepeatOneReplaysTheTrackButNextMovesOn) {
    player.set_items(tracks({"tone.wav", "tone.ogg"}));
    player.repeat = "one";
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return finished >= 3; }));
    EXPECT_EQ(player.index, 0);
    EXPECT_TRUE(player.playing);
    EXPECT_TRUE(player.next());
    EXPECT_EQ(player.index, 1);
}

TEST_F(PlayerTest, PauseNeverAdvances) {
    player.set_items(tracks({"tone.wav", "tone.ogg"}));
    ASSERT_TRUE(player.toggle());
    ASSERT_TRUE(player.toggle());
    ASSERT_TRUE(player.paused);
    // Far longer than the track lasts on this driver.
    tick_for(300ms);
    EXPECT_EQ(player.index, 0);
    EXPECT_TRUE(player.playing);
    EXPECT_TRUE(player.paused);

    ASSERT_TRUE(player.toggle());
    EXPECT_FALSE(player.paused);
    EXPECT_TRUE(tick_until([&] { return player.index == 1; }));
}

TEST_F(PlayerTest, PreviousFromTheFirstTrackDependsOnRepeat) {
    const std::vector<std::pair<std::string, int>> cases = {{"all", 2}, {"off", 0}, {"one", 0}};
    const auto items = tracks({"tone.wav", "tone.ogg", "tone.flac"});
    for (const auto& [repeat, expected] : cases) {
        player.set_items(items);
        player.repeat = repeat;
        ASSERT_TRUE(player.play(0));
        EXPECT_TRUE(player.prev());
        EXPECT_EQ(player.index, expected) << repeat;
        ASSERT_TRUE(player.play(2));
        EXPECT_TRUE(player.prev());
        EXPECT_EQ(player.index, 1) << repeat;
    }
}

TEST_F(PlayerTest, ShuffleKeepsTheCurrentTrackFirst) {
    player.set_items(tracks(std::vector<std::string>(8, "tone.wav")));
    ASSERT_TRUE(player.play(3));
    player.set_shuffle(true);
    ASSERT_EQ(player.order().front(), 3);
    std::vector<int> sorted = player.order();
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(8);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);
    ASSERT_TRUE(player.next());
    EXPECT_NE(player.index, 3);
    EXPECT_EQ(player.index, player.order()[1]);

    // Switching back keeps the current track first, then the list in its own order.
    const int now = player.index;
    player.set_shuffle(false);
    std::vector<int> expected{now};
    for (int position = 0; position < 8; ++position) {
        if (position != now) {
            expected.push_back(position);
        }
    }
    EXPECT_EQ(player.order(), expected);
}

// After a restart the track that was playing sounds before its folder is read. The list that
// comes then takes it where it is, without a break, and goes on in the list's order.
TEST_F(PlayerTest, FirstTrackGoesOnWhereItIsWhenTheListComes) {
    auto items = tracks({"tone.wav", "tone.ogg", "tone.flac"});
    items[1] = track_at(dir.path() / "long.wav");
    test::write_silent_wav(items[1].path, 60);
    for (const bool shuffle : {false, true}) {
        SCOPED_TRACE(shuffle ? "shuffled" : "in order");
        player.set_shuffle(shuffle);
        player.set_first_track(items[1], true, 0.5);
        ASSERT_TRUE(player.playing) << player.error;
        EXPECT_TRUE(player.partial());
        EXPECT_EQ(player.items.size(), 1u);
        const double before = player.place();
        EXPECT_GE(before, 0.5);
        player.complete_items(items);
        EXPECT_FALSE(player.partial());
        EXPECT_TRUE(player.playing);
        EXPECT_EQ(player.index, 1);
        EXPECT_EQ(player.items.size(), 3u);
        EXPECT_GE(player.place(), before) << "the track started again";
        if (shuffle) {
            EXPECT_EQ(player.order().front(), 1);
        } else {
            EXPECT_EQ(player.order(), (std::vector<int>{0, 1, 2}));
        }
        const auto& order = player.order();
        const int following = *(std::find(order.begin(), order.end(), 1) + 1);
        ASSERT_TRUE(player.next());
        EXPECT_EQ(player.index, following);
    }
}

// Until the list is there, the first track goes round on its own and Next waits for the list; a
// paused one stays paused at its place; one that the list lacks gives way to the list.
TEST_F(PlayerTest, FirstTrackBeforeItsList) {
    const auto items = tracks({"tone.wav", "tone.ogg", "tone.flac"});
    player.set_first_track(items[1], true, 0.0);
    ASSERT_TRUE(tick_until([&] { return finished >= 2; }));
    EXPECT_TRUE(player.playing);
    EXPECT_EQ(player.index, 0);
    EXPECT_FALSE(player.next());
    EXPECT_FALSE(player.next());
    player.complete_items(items);
    EXPECT_EQ(player.index, 0) << "two presses of Next from the second track, round the list";
    EXPECT_TRUE(player.playing);

    player.set_first_track(items[2], false, 0.1);
    EXPECT_TRUE(player.playing && player.paused);
    player.complete_items(items);
    EXPECT_TRUE(player.playing && player.paused);
    EXPECT_EQ(player.index, 2);
    EXPECT_EQ(player.place(), 0.1);
    EXPECT_FALSE(player.ready()) << "the device opened for a paused track";

    player.set_first_track(track_at(kAudio / "tone.wav"), true, 0.0);
    player.complete_items(items);
    EXPECT_FALSE(player.partial());
    EXPECT_TRUE(player.playing);
    EXPECT_EQ(player.index, 0);
}

// The files of a playlist.json are looked for after its list was set: those found missing are
// marked, and passed over when their turn comes without being opened. A mark that does not
// match the list is ignored.
TEST_F(PlayerTest, FilesFoundMissingLaterArePassedOver) {
    const auto items = tracks({"tone.wav", "tone.ogg", "tone.flac"});
    player.set_items(items);
    player.repeat = "off";
    ASSERT_TRUE(player.play());
    player.mark_missing({{1, items[1].path}, {2, "elsewhere/tone.flac"}, {7, items[0].path}});
    EXPECT_TRUE(player.items[1].missing);
    EXPECT_FALSE(player.items[0].missing);
    EXPECT_FALSE(player.items[2].missing);
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    EXPECT_EQ(started, (std::vector<int>{0, 2}));
    EXPECT_EQ(log.count(kCouldNotPlay), 0) << log.text();
}

TEST_F(PlayerTest, NextAndPreviousBringTheOutputUpWithoutMarkingTracksBad) {
    const auto items = tracks({"tone.wav", "tone.ogg"});
    for (const bool forward : {true, false}) {
        Player fresh;
        fresh.set_items(items);
        ASSERT_FALSE(fresh.ready());
        EXPECT_TRUE(forward ? fresh.next() : fresh.prev());
        EXPECT_TRUE(fresh.ready());
        EXPECT_EQ(fresh.index, 0);
        EXPECT_TRUE(fresh.bad().empty());
    }
}

TEST_F(PlayerTest, StopNotifiesOnceEvenWithNothingLoaded) {
    player.stop();
    EXPECT_EQ(changes, 1);
}

TEST_F(PlayerTest, EmptyListSaysTheFolderHasNoMusic) {
    EXPECT_FALSE(player.play());
    EXPECT_EQ(player.error, "This folder has no music in it.");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(player.ready());
    EXPECT_FALSE(player.next());
}

TEST_F(PlayerTest, NoSoundDeviceIsReportedAndPlayRetries) {
    player.set_items(tracks({"tone.wav"}));
    changes = 0;
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_FALSE(player.play());
    EXPECT_EQ(player.error, "No sound device was found. Check the speakers, then press Play.");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(player.ready());
    EXPECT_TRUE(player.bad().empty());
    EXPECT_EQ(log.count("player_engine warning mixer init failed: "), 1) << log.text();

    setenv("SDL_AUDIODRIVER", "disk", 1);
    EXPECT_TRUE(player.play());
    EXPECT_EQ(player.error, "");
}

// With shuffle and repeat "all", a fresh order drawn in the middle of a skip chain puts the
// bad tracks back in its way; the chain must still reach the track that plays.
TEST_F(PlayerTest, ShuffleNeverSilencesAFolderThatStillHasAPlayableTrack) {
    struct Folder {
        std::vector<std::string> fixtures;
        int runs;
        int track_ends;
    };
    std::vector<std::string> mostly_undecodable = {"tone.wav", "tone.ogg"};
    mostly_undecodable.resize(20, "tone.m4a");
    const std::vector<Folder> folders = {
        {{"tone.wav", "gone.mp3", "gone-too.mp3"}, 200, 10},
        {mostly_undecodable, 100, 20},
    };
    for (const auto& [fixtures, runs, track_ends] : folders) {
        const auto items = tracks(fixtures);
        player.repeat = "all";
        player.set_shuffle(true);
        for (int run = 0; run < runs; ++run) {
            player.set_items(items);
            ASSERT_TRUE(player.play()) << fixtures.size() << " tracks, run " << run;
            for (int end = 0; end < track_ends; ++end) {
                ASSERT_TRUE(player.next()) << fixtures.size() << " tracks, run " << run;
                ASSERT_TRUE(player.playing);
                ASSERT_EQ(player.error, "");
            }
        }
#ifdef _WIN32
        player.shutdown();  // Windows removes no file that is open
#endif
        for (const auto& item : items) {
            fs::remove(item.path);
        }
    }
}

TEST_F(PlayerTest, GivingUpSilencesTheTrackThatWasSounding) {
    test::write_silent_wav(dir.path() / "long.wav", 60);
    player.set_items({track_at(dir.path() / "long.wav"), track_at(dir.path() / "gone.mp3")});
    player.repeat = "off";
    ASSERT_TRUE(player.play(0));
    ASSERT_TRUE(audio_output::busy());
    EXPECT_FALSE(player.play(1));
    EXPECT_FALSE(player.playing);
    EXPECT_EQ(player.error, kNothingPlayable);
    EXPECT_FALSE(audio_output::busy());  // what the window shows is what the shop hears
}

#ifndef _WIN32
// Named pipes: POSIX-only.
TEST_F(PlayerTest, TrackSwappedForAPipeNeverBlocks) {
    const fs::path path = dir.path() / "track.wav";
    std::ifstream in(kAudio / "tone.wav", std::ios::binary);
    const std::string content(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(test::reads_never_block(
        path, content,
        [&] {
            player.set_items({track_at(path)});
            player.play();
        },
        1500ms));
}
#endif

TEST_F(PlayerTest, DeviceRestsWhilePausedAndTheTrackGoesOnWhereItWas) {
    test::write_silent_wav(dir.path() / "long.wav", 600);
    player.set_items({track_at(dir.path() / "long.wav")});
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([] { return audio_output::position() > 5.0; }));
    const double playing_at = audio_output::position();
    player.pause();
    // No device open while nothing sounds, once what it was given has played.
    EXPECT_TRUE(tick_until([&] { return !player.ready(); }));
    tick_for(500ms);
    EXPECT_TRUE(player.playing);
    EXPECT_TRUE(player.paused);

    player.resume();
    EXPECT_TRUE(player.ready());
    EXPECT_TRUE(player.playing);
    EXPECT_FALSE(player.paused);
    EXPECT_EQ(player.index, 0);
    EXPECT_GT(audio_output::position(), playing_at - 1.5);  // not from the start

    player.stop();
    EXPECT_TRUE(tick_until([&] { return !player.ready(); }));
    EXPECT_TRUE(player.play());  // the device opens again for Play
}

#ifndef _WIN32
// A PulseAudio server of the test's own: POSIX-only.
TEST_F(PlayerTest, LateOrLostSoundDeviceComesBackWithoutAPerson) {
    if (!test::SoundServer::available()) {
        GTEST_SKIP() << "pulseaudio is not installed";
    }
    test::SoundServer server;
    test::use_output("own");
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    test::write_silent_wav(dir.path() / "long.wav", 600);
    player.set_items({track_at(dir.path() / "long.wav")});

    // No server yet: the shop PC booted before its speakers.
    EXPECT_FALSE(player.play());
    EXPECT_EQ(player.error, NO_DEVICE);
    tick_for(1500ms);
    EXPECT_FALSE(player.playing);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(tick_until([&] { return player.playing; }));
    EXPECT_EQ(player.error, "");

    // The sound server goes away during playback, then comes back.
    server.stop();
    EXPECT_TRUE(tick_until([&] { return !player.playing; }));
    EXPECT_EQ(player.error, NO_DEVICE);
    tick_for(3s);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(tick_until([&] { return player.playing; }));
    EXPECT_EQ(player.index, 0);

    EXPECT_EQ(log.count("player_engine warning mixer init failed"), 1) << log.text();
    EXPECT_EQ(log.count("player_engine warning The sound device was lost"), 1) << log.text();
    EXPECT_EQ(log.count("player_engine info The sound device is back"), 2) << log.text();
    player.shutdown();
    unsetenv("PULSE_SERVER");
}

TEST_F(PlayerTest, PauseOrStopWhileTheDeviceIsAwayIsRespected) {
    if (!test::SoundServer::available()) {
        GTEST_SKIP() << "pulseaudio is not installed";
    }
    test::SoundServer server;
    test::use_output("own");
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    player.set_items(tracks({"tone.wav"}));
    EXPECT_FALSE(player.play());
    player.stop();  // the user stopped it: no music when the device appears
    ASSERT_TRUE(server.start());
    tick_for(2500ms);
    EXPECT_FALSE(player.playing);
    player.shutdown();
    unsetenv("PULSE_SERVER");
}
#endif

TEST_F(PlayerTest, VolumeIsClampedToTheUnitRange) {
    player.set_items(tracks({"tone.wav"}));
    ASSERT_TRUE(player.play());
    const std::vector<std::pair<double, double>> cases = {
        {0.25, 0.25}, {-1.0, 0.0}, {2.0, 1.0}, {std::nan(""), 0.0}};
    for (const auto& [value, expected] : cases) {
        player.set_volume(value);
        EXPECT_EQ(player.volume, expected) << value;
    }
}

TEST_F(PlayerTest, FinishedNotificationComesFromTheAudioThreadOncePerTrack) {
    player.set_items(tracks({"tone.wav", "tone.ogg"}));
    ASSERT_TRUE(player.play());
    // Nobody polls: the notification alone tells the owner to tick.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (finished == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(finished, 1);
    EXPECT_NE(finished_on.load(), std::this_thread::get_id());
    EXPECT_EQ(player.index, 0);
    player.tick();
    EXPECT_EQ(player.index, 1);
}

// Near its end a track's follower is queued in the output, which starts it as the track ends:
// nobody ticks meanwhile.
TEST_F(PlayerTest, TheNextTrackStartsOnTheAudioThread) {
    test::write_tone(dir.path() / "first.wav", 2.5);  // ends within the queueing margin
    test::write_tone(dir.path() / "second.wav", 0.5);
    player.set_items({track_at(dir.path() / "first.wav"), track_at(dir.path() / "second.wav")});
    player.repeat = "off";
    ASSERT_TRUE(player.play());
    player.tick();
    ASSERT_TRUE(test::wait_for([&] { return finished == 2; }, 20s));
    player.tick();
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_FALSE(player.playing);
}

// What the output reports, from either thread, in the order it came.
struct HeardReports {
    std::mutex lock;
    std::vector<std::string> lines;

    void add(std::string line) {
        const std::lock_guard guard(lock);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> taken() {
        const std::lock_guard guard(lock);
        return lines;
    }
    void clear() {
        const std::lock_guard guard(lock);
        lines.clear();
    }
};
HeardReports g_reports;

// A watcher of the program hears of each decoder call before it begins, on the thread that
// makes it (a broken file's load too, the audio thread's reads of every track it mixes), of
// every wait for the file's storage inside such a call, and of what sounds and each end.
TEST_F(PlayerTest, ReportsEveryDecoderCallEverySoundAndEveryEnd) {
    using audio_output::Reader;
    static constexpr auto name = [](Reader reader) {
        return reader == Reader::audio ? std::string("audio ") : std::string("caller ");
    };
    g_reports.clear();
    audio_output::set_reports({
        [](Reader reader, std::string_view path) {
            g_reports.add("decoding " + name(reader) + std::string(path));
        },
        [](Reader reader) { g_reports.add("decoded " + name(reader)); },
        [](Reader reader, bool on) { g_reports.add("waiting " + name(reader) + (on ? "1" : "0")); },
        [](bool on) { g_reports.add(on ? "sounding" : "silent"); },
        [] { g_reports.add("finished"); },
    });
    test::write_tone(dir.path() / "first.wav", 2.5);  // ends within the queueing margin
    test::write_tone(dir.path() / "second.wav", 0.5);
    fs::copy_file(kAudio / "corrupt.mp3", dir.path() / "broken.mp3");
    const std::string first = (dir.path() / "first.wav").string();
    const std::string broken = (dir.path() / "broken.mp3").string();
    const std::string second = (dir.path() / "second.wav").string();
    player.set_items({track_at(first), track_at(second), track_at(broken)});
    player.repeat = "off";
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    player.shutdown();
    audio_output::set_reports({});

    const std::vector<std::string> heard = g_reports.taken();
    std::map<std::string, std::string> open_call;  // reader -> its file, while in a call
    std::map<std::string, bool> in_wait;
    std::set<std::string> loaded;
    std::vector<std::string> mixed;  // the audio thread's files, each change once
    int waits = 0;
    for (const std::string& line : heard) {
        std::istringstream words(line);
        std::string kind;
        std::string reader;
        words >> kind >> reader;
        if (kind == "decoding") {
            // The audio thread's call goes on with the follower it starts as a track ends.
            EXPECT_TRUE(!open_call.contains(reader) || reader == "audio")
                << "a call within a call: " << line;
            const std::string path = line.substr(kind.size() + 1 + reader.size() + 1);
            open_call[reader] = path;
            if (reader == "caller") {
                loaded.insert(path);
            } else if (mixed.empty() || mixed.back() != path) {
                mixed.push_back(path);
            }
        } else if (kind == "decoded") {
            EXPECT_TRUE(open_call.contains(reader)) << line;
            EXPECT_FALSE(in_wait[reader]) << line;
            open_call.erase(reader);
        } else if (kind == "waiting") {
            EXPECT_TRUE(open_call.contains(reader)) << "a wait outside a decoder call: " << line;
            in_wait[reader] = line.ends_with("1");
            waits += line.ends_with("1") ? 1 : 0;
        }
    }
    EXPECT_TRUE(open_call.empty());
    EXPECT_EQ(loaded, (std::set<std::string>{first, broken, second}));
    EXPECT_EQ(mixed, (std::vector<std::string>{first, second}));
    EXPECT_GT(waits, 0);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "finished"), 2);
    const auto last_sound = std::find_if(heard.rbegin(), heard.rend(), [](const std::string& line) {
        return line == "sounding" || line == "silent";
    });
    ASSERT_NE(last_sound, heard.rend());
    EXPECT_EQ(*last_sound, "silent");
}

// The queued follower was chosen under the old rules: a change of repeat or shuffle chooses
// it again.
TEST_F(PlayerTest, ChangingRepeatAfterTheFollowerWasQueuedChoosesItAgain) {
    test::write_tone(dir.path() / "first.wav", 2.5);
    player.set_items({track_at(dir.path() / "first.wav"), track_at(dir.path() / "first.wav")});
    ASSERT_TRUE(player.play());
    player.tick();  // queues the second track
    player.repeat = "one";
    player.tick();  // queues the first again
    ASSERT_TRUE(test::wait_for([&] { return finished >= 1; }, 20s));
    player.tick();
    EXPECT_EQ(player.index, 0);
    EXPECT_TRUE(player.playing);
    player.set_shuffle(true);
    player.repeat = "all";
    ASSERT_TRUE(test::wait_for([&] { return finished >= 2; }, 20s));
    player.tick();
    EXPECT_EQ(player.index, 1);
}

TEST_F(PlayerTest, HaltingOrReplacingATrackIsNotAFinish) {
    // Real-time output and a long track, so nothing ends by itself during the test.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    test::write_silent_wav(dir.path() / "long1.wav", 60);
    test::write_silent_wav(dir.path() / "long2.wav", 60);
    player.set_items({track_at(dir.path() / "long1.wav"), track_at(dir.path() / "long2.wav")});
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.next());
    player.pause();
    player.stop();
    ASSERT_TRUE(player.play());
    player.shutdown();
    EXPECT_EQ(finished, 0);
}

// Very short tracks end on the audio thread all the time while a person presses buttons
// between ticks: the follower queue between the two threads must never lose the current track,
// give up on good files, or leave a file open.
TEST_F(PlayerTest, FollowersSurviveButtonsPressedBetweenTicks) {
    std::vector<Item> list;
    for (int n = 0; n < 6; ++n) {
        const auto path = dir.path() / ("short" + std::to_string(n) + ".wav");
        test::write_tone(path, 0.03);
        list.push_back(track_at(path));
    }
    player.set_items(list);
    ASSERT_TRUE(player.play());
    std::mt19937 random(1234);
    const char* modes[] = {"all", "one", "off"};
    std::string fault;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (fault.empty() && std::chrono::steady_clock::now() < until) {
        switch (random() % 13) {
            case 0:
                player.next();
                break;
            case 1:
                player.prev();
                break;
            case 2:
                player.set_shuffle(!player.shuffle);
                break;
            case 3:
                player.repeat = modes[random() % 3];
                break;
            case 4:
                player.toggle();
                break;
            case 5:
                player.play(static_cast<int>(random() % list.size()));
                break;
            case 6:
                player.stop();  // the device rests while the server plays what it holds
                break;
            default:
                player.tick();
                break;
        }
        if (!player.playing && player.repeat == "off") {
            player.repeat = "all";
            player.play();
        }
        if (player.playing && player.current() == nullptr) {
            fault = "playing with no current track";
        } else if (player.error == kNothingPlayable || !player.bad().empty()) {
            fault = "gave up on good files: " + log.text();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    EXPECT_EQ(fault, "");
    player.shutdown();
    EXPECT_EQ(open_files_in(dir.path()), 0);
}

// Once the audio thread started the queued track, it is no longer the UI thread's to take back
// or to replace: it must be taken as the playing one.
TEST_F(PlayerTest, TheOutputKeepsATrackTheAudioThreadStarted) {
    test::write_tone(dir.path() / "first.wav", 0.2);
    test::write_tone(dir.path() / "second.wav", 20.0);
    ASSERT_TRUE(audio_output::open([this] { ++finished; }));
    ASSERT_TRUE(audio_output::load((dir.path() / "first.wav").string()));
    ASSERT_TRUE(audio_output::queue((dir.path() / "second.wav").string()));
    EXPECT_FALSE(audio_output::queue((dir.path() / "first.wav").string()));  // one at a time
    ASSERT_TRUE(audio_output::play());
    ASSERT_TRUE(test::wait_for([&] { return finished == 1; }, 20s));
    EXPECT_FALSE(audio_output::unqueue());  // started: not taken back
    EXPECT_FALSE(audio_output::queue((dir.path() / "first.wav").string()));  // not yet taken
    EXPECT_TRUE(audio_output::take_started());
    EXPECT_TRUE(audio_output::busy());
    EXPECT_TRUE(audio_output::queue((dir.path() / "first.wav").string()));
    EXPECT_TRUE(audio_output::unqueue());
    audio_output::close();
    EXPECT_EQ(open_files_in(dir.path()), 0);
}

TEST_F(PlayerTest, NextUnderRepeatOneGoesRoundFromTheLastTrack) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    test::write_silent_wav(dir.path() / "long1.wav", 60);
    test::write_silent_wav(dir.path() / "long2.wav", 60);
    player.set_items({track_at(dir.path() / "long1.wav"), track_at(dir.path() / "long2.wav")});
    player.repeat = "one";
    ASSERT_TRUE(player.play(1));
    EXPECT_TRUE(player.next());
    EXPECT_EQ(player.index, 0);
    EXPECT_TRUE(player.playing);
    EXPECT_TRUE(player.next());
    EXPECT_EQ(player.index, 1);
}

// Play after Pause opens the device again; the first sound must come from where the track
// was, not one buffer of its beginning before a seek.
TEST_F(PlayerTest, ResumeSoundsFromTheKeptPlaceOnly) {
    const auto raw = dir.path() / "out.raw";
    setenv("SDL_DISKAUDIOFILE", raw.string().c_str(), 1);
#ifndef _WIN32
    setenv("SDL_DISKAUDIODELAY", "0", 1);  // the audio thread mixes without a pause
#endif
    write_quiet_then_loud_wav(dir.path() / "track.wav", 2, 60);
    player.set_items({track_at(dir.path() / "track.wav")});
    player.volume = 1.0;
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([] { return audio_output::position() > 4.0; }));
    player.pause();
    ASSERT_TRUE(tick_until([&] { return !player.ready(); }));
    player.resume();  // the device starts a fresh output file
    ASSERT_TRUE(tick_until([&] { return fs::file_size(raw) > 200'000; }));
    player.shutdown();
    int quiet = 0;
    int loud = 0;
    for (const std::int16_t sample : test::read_samples(raw)) {
        quiet += std::abs(sample) > 2000 && std::abs(sample) < 6000 ? 1 : 0;
        loud += std::abs(sample) > 30000 ? 1 : 0;
    }
    EXPECT_GT(loud, 10'000);
    EXPECT_LT(quiet, 64) << "the track's beginning sounded after Play";
}

// Play after Pause on a WAV goes on from the kept place: its decoder used to seek to the whole
// second before it, so up to a second was heard again.
TEST_F(PlayerTest, WavResumesAtTheKeptPlace) {
    const auto raw = dir.path() / "out.raw";
    setenv("SDL_DISKAUDIOFILE", raw.string().c_str(), 1);
    test::write_noise(dir.path() / "noise.wav", 3.0);
    player.set_items({track_at(dir.path() / "noise.wav")});
    player.volume = 1.0;
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([] { return audio_output::mixed_position() > 1.5; }));
    player.pause();
    ASSERT_TRUE(tick_until([&] { return !player.ready(); }));
    const double kept = player.place();
    ASSERT_GT(kept - std::floor(kept), 0.1) << "too near a whole second to tell the fault apart";
    player.resume();  // the device starts a fresh output file
    ASSERT_TRUE(tick_until([&] { return fs::file_size(raw) > 64'000; }));
    player.shutdown();

    const auto heard = test::read_samples(raw);
    std::size_t first_sound = 0;
    while (2 * first_sound + 1 < heard.size() && heard[2 * first_sound] == 0) {
        ++first_sound;
    }
    ASSERT_LT(2 * (first_sound + 1024), heard.size());
    const auto noise = test::noise_samples(3 * test::RATE);
    const double went_on =
        static_cast<double>(test::locate(heard, first_sound, noise, noise.size()));
    EXPECT_NEAR(went_on, kept * test::RATE, 1024.0) << "kept at " << kept << " s";
}

#ifndef _WIN32
// sox and a PulseAudio server of the test's own: POSIX-only.

// `test::noise_samples` as a lossless FLAC track: a recording of it tells where in the track
// each sound came from.
fs::path write_noise_flac(const fs::path& folder, const std::string& name, double seconds) {
    const fs::path wav = folder / (name + ".wav");
    const fs::path flac = folder / (name + ".flac");
    test::write_noise(wav, seconds);
    const pid_t sox = test::spawn({"/usr/bin/sox", wav.string(), flac.string()}, -1, true);
    waitpid(sox, nullptr, 0);
    fs::remove(wav);
    return flac;
}

// Tracks that follow each other: the follower's first frame comes right after the last frame
// of the track before, in the same buffer, in every format, on repeat and across a change of
// rate and channels. The tracks are stereo at the device's rate, so the device gets a WAV's or
// a FLAC's very samples; they never come near silence (a tone on an offset), so a silent frame
// in the recording is a gap.
struct Join {
    const char* name;
    const char* format;  // wav, flac, mp3 (LAME, with its gapless header) or ogg
    const char* repeat;  // "off": the first track, then the second; "one": the first, again
    bool follower_at_48k_mono;
};

void PrintTo(const Join& join, std::ostream* out) {
    *out << join.name;
}

class GaplessTest : public PlayerTest, public ::testing::WithParamInterface<Join> {
protected:
    // Stereo frames of a tone of `hz` on an offset, at the device's rate.
    static std::vector<std::int16_t> lifted_tone(std::uint32_t frames, double hz) {
        std::vector<std::int16_t> samples(2 * static_cast<std::size_t>(frames));
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double at = 2 * std::numbers::pi * hz * i / test::RATE;
            samples[2 * i] = static_cast<std::int16_t>(9000 + 5000 * std::sin(at));
            samples[2 * i + 1] = static_cast<std::int16_t>(-9000 + 5000 * std::cos(at));
        }
        return samples;
    }

    // `wav` in `format`, beside it; the path of the track.
    static fs::path encode(const fs::path& wav, const std::string& format) {
        fs::path out = wav;
        out.replace_extension(format);
        std::vector<std::string> command = {"/usr/bin/sox", wav.string(), "-C", "3", out.string()};
        if (format == "mp3") {
            command = {"/usr/bin/ffmpeg", "-loglevel", "error",      "-y",   "-i",
                       wav.string(),      "-c:a",      "libmp3lame", "-b:a", "192k",
                       out.string()};
        } else if (format == "flac") {
            command = {"/usr/bin/sox", wav.string(), out.string()};
        } else if (format == "wav") {
            return wav;
        }
        const auto made = test::run(command);
        EXPECT_EQ(made.status, 0) << made.output;
        return out;
    }
};

TEST_P(GaplessTest, TheFollowerStartsWithTheFrameAfterTheLastOne) {
    const Join& join = GetParam();
    const auto raw = dir.path() / "out.raw";
    setenv("SDL_DISKAUDIOFILE", raw.string().c_str(), 1);
    // Lengths that end inside a buffer, not on its edge.
    const auto first = lifted_tone(test::RATE / 2 + 333, 440);
    const auto second = lifted_tone(test::RATE / 3 + 77, 660);
    test::write_wav(dir.path() / "first.wav", first, 2);
    test::write_wav(dir.path() / "second.wav", second, 2);
    fs::path follower = encode(dir.path() / "second.wav", join.format);
    std::size_t follower_frames = second.size() / 2;
    if (join.follower_at_48k_mono) {
        follower = dir.path() / "second-48k.wav";
        const auto made = test::run({"/usr/bin/sox", (dir.path() / "second.wav").string(), "-r",
                                     "48000", follower.string(), "remix", "1"});
        ASSERT_EQ(made.status, 0) << made.output;
    }
    player.set_items({track_at(encode(dir.path() / "first.wav", join.format)), track_at(follower)});
    player.repeat = join.repeat;
    player.volume = 1.0;
    const bool again = std::string_view(join.repeat) == "one";
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return again ? finished >= 3 : !player.playing; }));
    player.shutdown();

    const auto heard = test::read_samples(raw);
    auto silent = [&](std::size_t f) { return heard[2 * f] == 0 && heard[2 * f + 1] == 0; };
    const std::size_t frames = heard.size() / 2;
    std::size_t begin = 0;
    while (begin < frames && silent(begin)) {
        ++begin;
    }
    std::size_t end = begin;
    while (end < frames && !silent(end)) {
        ++end;
    }
    const std::size_t first_frames = first.size() / 2;
    const std::size_t expected = again ? 3 * first_frames : first_frames + follower_frames;
    if (join.follower_at_48k_mono) {
        // Resampled, the follower's first frame follows at once: the resampler of each track
        // starts from silence, which only shapes its first few frames. Its length is not
        // checked: SDL 2.26's audio stream drops the last ~12 ms of a resampled track (its
        // flush leaves the resampler's look-ahead behind).
        EXPECT_GT(end - begin, first_frames + follower_frames / 2) << "a gap at the join";
    } else if (again) {
        EXPECT_GE(end - begin, expected) << "a gap after " << end - begin << " frames";
    } else {
        EXPECT_EQ(end - begin, expected) << "a gap, or frames lost or added";
    }
    if (std::string_view(join.format) == "wav" || std::string_view(join.format) == "flac") {
        std::vector<std::int16_t> tracks = first;
        for (int i = 1; i < (again ? 3 : 2) && !join.follower_at_48k_mono; ++i) {
            tracks.insert(tracks.end(), again ? first.begin() : second.begin(),
                          again ? first.end() : second.end());
        }
        const auto from = heard.begin() + static_cast<std::ptrdiff_t>(2 * begin);
        ASSERT_GE(heard.end() - from, static_cast<std::ptrdiff_t>(tracks.size()));
        EXPECT_TRUE(std::equal(tracks.begin(), tracks.end(), from))
            << "the device did not get the tracks' very samples";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, GaplessTest,
    ::testing::Values(Join{"wav", "wav", "off", false}, Join{"flac", "flac", "off", false},
                      Join{"mp3", "mp3", "off", false}, Join{"ogg", "ogg", "off", false},
                      Join{"wav_repeat_one", "wav", "one", false},
                      Join{"mp3_repeat_one", "mp3", "one", false},
                      Join{"wav_into_48k_mono", "wav", "off", true}),
    [](const ::testing::TestParamInfo<Join>& info) { return std::string(info.param.name); });

// What the device got of a track played alone at full volume: its frames from the first that
// is not silent.
std::vector<std::int16_t> sounding_frames(const std::vector<std::int16_t>& heard) {
    std::size_t begin = 0;
    while (begin + 1 < heard.size() && heard[begin] == 0 && heard[begin + 1] == 0) {
        begin += 2;
    }
    return {heard.begin() + static_cast<std::ptrdiff_t>(begin), heard.end()};
}

// A valid FLAC whose residuals use Rice partition orders above 8 (the format allows 15): the
// device gets the very samples of the reference decoder (the file is stereo at its rate).
TEST_F(PlayerTest, AFlacWithHighPartitionOrdersPlaysAsTheReferenceDecodesIt) {
    const auto raw = dir.path() / "out.raw";
    const auto reference = dir.path() / "reference.raw";
    setenv("SDL_DISKAUDIOFILE", raw.string().c_str(), 1);
    const auto items = tracks({"high-partition-order.flac"});
    const auto decoded =
        test::run({"/usr/bin/flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                   "--sign=signed", "-o", reference.string(), items[0].path});
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    player.set_items(items);
    player.repeat = "off";
    player.volume = 1.0;
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    player.shutdown();
    EXPECT_EQ(log.count(kCouldNotPlay), 0) << log.text();

    const auto expected = sounding_frames(test::read_samples(reference));
    const auto heard = sounding_frames(test::read_samples(raw));
    ASSERT_GE(heard.size(), expected.size()) << "frames were lost";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), heard.begin()));
    EXPECT_TRUE(std::all_of(heard.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                            heard.end(), [](std::int16_t sample) { return sample == 0; }));
}

// The power of one frequency in one channel of interleaved stereo samples (Goertzel).
double power_at(const std::vector<std::int16_t>& stereo, int channel, double hertz) {
    const double coefficient = 2 * std::cos(2 * M_PI * hertz / test::RATE);
    double previous = 0;
    double before = 0;
    for (std::size_t i = static_cast<std::size_t>(channel); i < stereo.size(); i += 2) {
        const double now = stereo[i] + coefficient * previous - before;
        before = previous;
        previous = now;
    }
    return previous * previous + before * before - coefficient * previous * before;
}

// A 5.1 Ogg Vorbis file, a tone of its own in each channel: each reaches the side of the
// stereo output it belongs on, the centre both alike. Decoded as noise before, and in Vorbis's
// order, the front right and the centre changed places.
TEST_F(PlayerTest, EveryChannelOfA51VorbisFileReachesItsSide) {
    const auto raw = dir.path() / "out.raw";
    setenv("SDL_DISKAUDIOFILE", raw.string().c_str(), 1);
    player.set_items(tracks({"five-one.ogg"}));
    player.repeat = "off";
    player.volume = 1.0;
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    player.shutdown();
    const auto heard = test::read_samples(raw);
    const auto left = [&](double hertz) { return power_at(heard, 0, hertz); };
    const auto right = [&](double hertz) { return power_at(heard, 1, hertz); };
    struct Tone {
        const char* channel;
        double hertz;
        double left_over_right;  // at least this (below 1: at most its inverse the other way)
    };
    // SDL's downmix to stereo puts some of each rear channel on the other side too.
    for (const Tone& tone : {Tone{"front left", 300, 100}, Tone{"front right", 700, 0.01},
                             Tone{"rear left", 900, 2}, Tone{"rear right", 1100, 0.5}}) {
        SCOPED_TRACE(tone.channel);
        const double ratio = left(tone.hertz) / right(tone.hertz);
        EXPECT_GT(left(tone.hertz) + right(tone.hertz), 1e9) << "the tone is missing";
        if (tone.left_over_right > 1) {
            EXPECT_GT(ratio, tone.left_over_right);
        } else {
            EXPECT_LT(ratio, tone.left_over_right);
        }
    }
    EXPECT_NEAR(left(500) / right(500), 1.0, 0.1) << "the centre";
    EXPECT_GT(left(500), 1e9) << "the centre";
}

// A FLAC cut short (a copy that failed): its decoder fails before the end the file declares.
// The track ends there with a line in the log, counts as unplayable, and the next one plays.
TEST_F(PlayerTest, AFlacThatFailsInItsMiddleEndsWithALogLineAndIsPassedOver) {
    auto items = tracks({"high-partition-order.flac", "tone.wav"});
    const std::string whole = test::read_file(items[0].path);
    std::ofstream(items[0].path, std::ios::binary | std::ios::trunc)
        << whole.substr(0, whole.size() / 2);
    player.set_items(items);
    player.repeat = "off";
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing; }));
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_EQ(log.count("could not play " + items[0].path + " past 0."), 1) << log.text();
    EXPECT_EQ(log.count("FLAC: could not decode the stream after 0."), 1) << log.text();
    EXPECT_EQ(player.bad(), (std::set<int>{0}));
}

// Streams whose format changes halfway: MP3 (mono, then stereo; 44.1 kHz, then 48 kHz) and
// FLAC (stereo, then mono; 16 bits, then 24), which the reference decoder refuses as well. The
// decoder cannot follow, so the track stops at the change with a line in the log, and never
// plays on at the wrong speed or as noise.
TEST_F(PlayerTest, AStreamWhoseFormatChangesStopsThereWithALogLine) {
    for (const std::string fixture :
         {"mono-then-stereo.mp3", "rate-change.mp3", "stereo-then-mono.flac", "16-then-24.flac"}) {
        SCOPED_TRACE(fixture);
        const test::LogCapture captured;
        const auto raw = dir.path() / (fixture + ".raw");
        setenv("SDL_DISKAUDIOFILE", raw.string().c_str(), 1);
        const auto items = tracks({fixture});
        player.set_items(items);
        player.repeat = "off";
        ASSERT_TRUE(player.play());
        ASSERT_TRUE(tick_until([&] { return !player.playing; }));
        player.shutdown();
        EXPECT_EQ(captured.count("could not play " + items[0].path + " past 0.5 s"), 1)
            << captured.text();
        const auto heard = test::read_samples(raw);
        std::size_t first = 0;
        std::size_t last = 0;
        for (std::size_t frame = 0; 2 * frame + 1 < heard.size(); ++frame) {
            if (heard[2 * frame] != 0 || heard[2 * frame + 1] != 0) {
                first = first == 0 ? frame : first;
                last = frame;
            }
        }
        EXPECT_NEAR(static_cast<double>(last - first) / test::RATE, 0.5, 0.06)
            << "what sounded was not the first half alone";
        fs::remove(items[0].path);
    }
}

// The player on a PulseAudio server of its own, whose sink tells what a listener hears,
// through our own stream ("own") or SDL's pulseaudio driver ("sdl").
class PulseAudioPlayerTest : public PlayerTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        if (!test::SoundServer::available()) {
            GTEST_SKIP() << "pulseaudio is not installed";
        }
        ASSERT_TRUE(test::play_through(server, GetParam()));
    }
    void TearDown() override {
        player.shutdown();
        unsetenv("PULSE_SERVER");
    }

    test::SoundServer server{{}, true};
};

double frames_to_ms(double frames) {
    return 1000.0 * frames / test::RATE;
}

// Our stream keeps what it holds through the pause, and the engine rests with it open; SDL's
// device lets the server play what it was given before it closes. Either way the place kept is
// the last sound heard, and Play goes on from there, nothing heard twice and nothing skipped.
TEST_P(PulseAudioPlayerTest, PlayGoesOnFromTheLastSoundHeardBeforePause) {
    player.set_items({track_at(write_noise_flac(dir.path(), "noise", 4.0))});
    test::SoundServer::Recording recording(server, dir.path() / "heard.raw");
    ASSERT_TRUE(recording.started());
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([] { return audio_output::mixed_position() > 1.0; }));
    player.pause();
    if (GetParam() == "own") {
        EXPECT_TRUE(player.ready());
        EXPECT_FALSE(player.needs_ticks());
    } else {
        ASSERT_TRUE(tick_until([&] { return !player.ready(); }));
    }
    const double kept = player.place();
    std::this_thread::sleep_for(300ms);  // the pause: the longest silence heard
    player.resume();
    const double resumed_at = audio_output::mixed_position();
    ASSERT_TRUE(tick_until([&] { return audio_output::mixed_position() > resumed_at + 1.0; }));
    player.stop();
    ASSERT_TRUE(tick_until([&] { return !player.ready(); }));
    std::this_thread::sleep_for(300ms);  // what the sink played reaches the recording
    recording.stop();

    const auto heard = test::read_samples(dir.path() / "heard.raw");
    const auto noise = test::noise_samples(4 * test::RATE);
    test::Silence pause;
    for (auto gap = test::silence_after(heard, test::silence_after(heard, 0, 1).end, 1);
         gap.end < heard.size() / 2; gap = test::silence_after(heard, gap.end, 1)) {
        pause = gap.end - gap.begin > pause.end - pause.begin ? gap : pause;
    }
    ASSERT_GT(pause.begin, 1024u);
    ASSERT_LT(pause.end + 1024, heard.size() / 2);
    const auto stopped = test::locate(heard, pause.begin - 1024, noise, noise.size()) + 1024;
    const auto went_on = test::locate(heard, pause.end, noise, noise.size());
    EXPECT_NEAR(frames_to_ms(static_cast<double>(went_on) - static_cast<double>(stopped)), 0.0,
                5.0);
    EXPECT_NEAR(1000.0 * kept, frames_to_ms(static_cast<double>(stopped)), 5.0);
}

// The end of a repeat-"off" list: the device closes only after the last track's last sample
// was heard.
TEST_P(PulseAudioPlayerTest, LastTrackOfTheListIsHeardWhole) {
    player.set_items({track_at(write_noise_flac(dir.path(), "first", 0.5)),
                      track_at(write_noise_flac(dir.path(), "last", 1.0))});
    player.repeat = "off";
    test::SoundServer::Recording recording(server, dir.path() / "heard.raw");
    ASSERT_TRUE(recording.started());
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return !player.playing && !player.ready(); }));
    std::this_thread::sleep_for(300ms);  // what the sink played reaches the recording
    recording.stop();

    const auto heard = test::read_samples(dir.path() / "heard.raw");
    std::size_t end = heard.size() / 2;
    while (end > 1024 && heard[2 * end - 2] == 0 && heard[2 * end - 1] == 0) {
        --end;
    }
    const auto noise = test::noise_samples(test::RATE);
    const auto last_heard = test::locate(heard, end - 1024, noise, noise.size()) + 1024;
    EXPECT_NEAR(frames_to_ms(static_cast<double>(noise.size() - last_heard)), 0.0, 1.0);
}

// The device goes away while it plays out what it held after Pause: nothing was sounding, so
// the track stays paused where it was, and nobody is told of a missing device.
TEST_P(PulseAudioPlayerTest, DeviceLostAfterPauseKeepsThePause) {
    test::write_silent_wav(dir.path() / "long.wav", 600);
    player.set_items({track_at(dir.path() / "long.wav")});
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([] { return audio_output::mixed_position() > 0.5; }));
    player.pause();
    ASSERT_TRUE(server.unload_sink("listened"));
    EXPECT_TRUE(tick_until([&] { return !player.ready(); }));
    EXPECT_TRUE(player.playing);
    EXPECT_TRUE(player.paused);
    EXPECT_EQ(player.error, "");
    EXPECT_EQ(log.count("The sound device was lost"), 0) << log.text();
}

// A sound server that stops answering (as a stuck one does) holds our stream's Pause only
// briefly and its close not at all: a logout ends the program without a second signal.
TEST_F(PlayerTest, AStuckServerNeverHoldsOurStreamForLong) {
    if (!test::SoundServer::available()) {
        GTEST_SKIP() << "pulseaudio is not installed";
    }
    test::SoundServer server;
    ASSERT_TRUE(test::play_through(server, "own"));
    test::write_silent_wav(dir.path() / "long.wav", 600);
    player.set_items({track_at(dir.path() / "long.wav")});
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([] { return audio_output::mixed_position() > 0.5; }));
    server.freeze();
    player.pause();
    EXPECT_TRUE(player.paused);
    player.shutdown();  // a close that waited for the server would never come back
    EXPECT_FALSE(player.ready());
    server.thaw();
    unsetenv("PULSE_SERVER");
}

INSTANTIATE_TEST_SUITE_P(BothOutputs, PulseAudioPlayerTest, ::testing::Values("own", "sdl"),
                         [](const auto& info) { return info.param; });
#endif

// A decoder that neither moves on nor ends, while the device takes sound: pausing the
// library's music behind the engine's back leaves it in just that state.
// A WAV whose sampler chunk loops its first 1024 frames for ever: the decoder keeps reading
// and its place never moves on, as a decoder that is stuck.
void write_stuck_wav(const fs::path& path) {
    constexpr std::uint32_t FRAMES = 44'100;  // one second, stereo, 16 bits, at the mixer's rate
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(4 + (8 + 16) + (8 + FRAMES * 4) + (8 + 60));
    out << "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(44'100);
    u32(44'100 * 4);
    u16(4);
    u16(16);
    out << "data";
    u32(FRAMES * 4);
    out << std::string(FRAMES * 4, '\0');
    out << "smpl";
    u32(60);
    for (int field = 0; field < 7; ++field) {
        u32(0);  // maker, product, period, note, pitch, SMPTE format and offset
    }
    u32(1);  // one loop
    u32(0);  // no sampler data
    u32(0);  // cue point
    u32(0);  // forward
    u32(0);  // from the first frame
    u32(1023);
    u32(0);  // fraction
    u32(0);  // played for ever
}

TEST_F(PlayerTest, TrackThatStopsMovingIsSkipped) {
    write_stuck_wav(dir.path() / "stuck.wav");
    test::write_silent_wav(dir.path() / "next.wav", 600);
    player.set_items({track_at(dir.path() / "stuck.wav"), track_at(dir.path() / "next.wav")});
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(tick_until([&] { return player.index == 1; }));
    EXPECT_TRUE(player.playing);
    EXPECT_EQ(player.bad(), (std::set<int>{0}));
    EXPECT_EQ(log.count("it stopped at"), 1) << log.text();
}

#ifndef _WIN32
// SDL reports every output device that goes away; only the one the player opened is a loss.
// A PulseAudio server of the test's own: POSIX-only.
TEST_F(PlayerTest, OnlyTheLossOfOurOwnDeviceStopsTheMusic) {
    if (!test::SoundServer::available()) {
        GTEST_SKIP() << "pulseaudio is not installed";
    }
    test::write_silent_wav(dir.path() / "long.wav", 600);
    for (const std::string output : {"own", "sdl"}) {
        SCOPED_TRACE(output);
        test::SoundServer server({"shop", "monitor"});
        ASSERT_TRUE(test::play_through(server, output));
        const int lost_before = log.count("The sound device was lost");
        player.set_items({track_at(dir.path() / "long.wav")});
        ASSERT_TRUE(player.play());
        tick_for(500ms);

        ASSERT_TRUE(server.unload_sink("monitor"));  // a sink the player does not use
        tick_for(1500ms);
        EXPECT_TRUE(player.playing);
        EXPECT_EQ(player.error, "");
        EXPECT_EQ(log.count("The sound device was lost"), lost_before) << log.text();

        ASSERT_TRUE(server.unload_sink("shop"));  // the player's own
        EXPECT_TRUE(tick_until([&] { return !player.playing; }));
        EXPECT_EQ(player.error, NO_DEVICE);
        EXPECT_EQ(log.count("The sound device was lost"), lost_before + 1) << log.text();
        player.shutdown();
        unsetenv("PULSE_SERVER");
    }
}
#endif

}  // namespace
}  // namespace corvell
