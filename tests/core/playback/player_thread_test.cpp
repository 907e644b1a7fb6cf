#include "player_thread.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_files.h"
#include "environment.h"
#include "log_capture.h"
#include "processes.h"
#include "sound_server.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One device buffer at the mixer's rate: the longest silence between a track and its follower.
constexpr double BUFFER_MS = 1024 * 1000.0 / test::RATE;

Item track_at(const fs::path& path) {
    Item item;
    item.path = path.string();
    item.title = path.stem().string();
    return item;
}

// Processes that keep both cores busy, as a virus scan does, for as long as they live.
class BusyCores {
public:
    explicit BusyCores(int count) {
        for (int n = 0; n < count; ++n) {
            const pid_t pid = test::spawn({"/bin/sh", "-c", "while :; do :; done"});
            EXPECT_GT(pid, 0);
            if (pid > 0) {
                _pids.push_back(pid);
            }
        }
    }
    ~BusyCores() {
        for (const pid_t pid : _pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::vector<pid_t> _pids;
};

// A list to play, how, and the positions that must be given up on (missing or broken files).
struct PlayCase {
    const char* name;
    std::vector<Item> list;
    const char* repeat;
    bool shuffle;
    std::set<int> bad;
};

// The engine on its own thread plays into a file as a device would, in real time, while the
// test only watches: nothing ticks it but its own thread.
class PlayerThreadTest : public ::testing::Test {
protected:
    PlayerThreadTest() {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
        unsetenv("SDL_DISKAUDIODELAY");  // real time
    }

    fs::path tone(const std::string& name, double seconds) {
        const fs::path path = dir.path() / name;
        test::write_tone(path, seconds);
        return path;
    }

    // Plays `list` for `span`, then answers the gaps heard and the positions given up on.
    std::pair<std::vector<double>, std::set<int>> play(std::vector<Item> list,
                                                       const std::string& repeat, bool shuffle,
                                                       std::chrono::milliseconds span) {
        std::set<int> bad;
        {
            PlayerThread engine({});
            engine.call([&](Player& player) {
                player.repeat = repeat;
                player.set_items(std::move(list));
                player.set_shuffle(shuffle);
                player.play();
            });
            std::this_thread::sleep_for(span);
            engine.call([&](Player& player) {
                bad = player.bad();
                player.stop();
            });
        }
        return {fs::exists(raw) ? test::gaps(raw) : std::vector<double>{}, bad};
    }

    test::TempDir dir;
    const fs::path raw = dir.path() / "out.raw";
};

// An engine thread that counts its ticks and tells whether its device is open.
struct CountedEngine {
    std::atomic<int> ticks{0};
    std::atomic<bool> ready{false};
    PlayerThread engine{{[](const PlayerView&) {},
                         [this](const Player& player) {
                             ++ticks;
                             ready = player.ready();
                         }}};

    void play(const Item& song) {
        engine.call([&](Player& player) {
            player.set_items({song});
            player.play();
        });
    }
};

// Tracks of any length follow each other with no gap longer than one device buffer, and no
// good file is given up on: very short ones, one on repeat, one between files that are missing
// or unplayable, and a shuffled folder of short ones; and so while the cores are busy.
TEST_F(PlayerThreadTest, TracksOfAnyLengthFollowEachOtherWithoutGaps) {
    std::vector<Item> twenty_ms;
    for (int n = 0; n < 10; ++n) {
        twenty_ms.push_back(track_at(tone("short" + std::to_string(n) + ".wav", 0.02)));
    }
    const Item one = track_at(tone("one.wav", 0.02));
    std::ofstream(dir.path() / "broken.mp3") << "not audio";
    const std::vector<Item> among_bad = {track_at(dir.path() / "gone.wav"),
                                         track_at(dir.path() / "broken.mp3"), one,
                                         track_at(dir.path() / "gone-too.wav")};
    std::vector<Item> mixed;
    std::mt19937 random(7);
    for (int n = 0; n < 10; ++n) {
        const double seconds = 0.05 + static_cast<double>(random() % 451) / 1000.0;
        mixed.push_back(track_at(tone("mixed" + std::to_string(n) + ".wav", seconds)));
    }
    const PlayCase cases[] = {
        {"ten 20 ms tracks", twenty_ms, "all", false, {}},
        {"one 20 ms track on repeat all", {one}, "all", false, {}},
        {"one 20 ms track on repeat one", {one}, "one", false, {}},
        {"a 20 ms track among missing and broken ones", among_bad, "all", false, {0, 1, 3}},
        {"0.05-0.5 s tracks under shuffle", mixed, "all", true, {}},
    };
    for (const bool busy : {false, true}) {
        const BusyCores cores(busy ? 4 : 0);
        for (const PlayCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (busy ? ", cores busy" : ""));
            const auto [gaps, bad] = play(c.list, c.repeat, c.shuffle, 1500ms);
            const double longest = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
            std::printf("%s%s: %zu gaps, longest %.1f ms\n", c.name, busy ? " (busy)" : "",
                        gaps.size(), longest);
            EXPECT_LE(longest, BUFFER_MS + 0.1);
            EXPECT_EQ(bad, c.bad);
        }
    }
}

// A device faster than real time mixes seconds of sound between two of the engine's ticks: very
// short tracks that keep ending and starting again never look stalled, and no good file is
// given up on.
TEST_F(PlayerThreadTest, ADeviceFasterThanRealTimeGivesUpOnNoGoodFile) {
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);  // gigabytes a minute
    std::vector<Item> thirty_ms;
    for (int n = 0; n < 6; ++n) {
        thirty_ms.push_back(track_at(tone("short" + std::to_string(n) + ".wav", 0.03)));
    }
    const Item short_one = track_at(tone("blip.wav", 0.1));
    const std::vector<Item> between_missing = {track_at(dir.path() / "gone.wav"), short_one,
                                               track_at(dir.path() / "gone-too.wav")};
    const PlayCase cases[] = {
        {"30 ms tracks", thirty_ms, "all", false, {}},
        {"30 ms tracks under shuffle", thirty_ms, "all", true, {}},
        {"a 0.1 s track on repeat one", {short_one}, "one", false, {}},
        {"a 0.1 s track between missing ones, shuffled", between_missing, "all", true, {0, 2}},
    };
    for (const PlayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture log;
        EXPECT_EQ(play(c.list, c.repeat, c.shuffle, 3s).second, c.bad);
        EXPECT_EQ(log.count("it stopped at"), 0) << log.text();
    }
}

// Paused, once the device has rested, the engine thread sleeps: nothing ticks it until a press
// comes, and Play goes on from there at once.
TEST_F(PlayerThreadTest, SleepsWhilePausedAndWakesForPlay) {
    CountedEngine counted;
    auto& ticks = counted.ticks;
    auto& ready = counted.ready;
    auto& engine = counted.engine;
    counted.play(track_at(tone("song.wav", 3.0)));
    ASSERT_TRUE(test::wait_for([&] { return ticks > 4; }, 5s));
    engine.call([](Player& player) { player.pause(); });
    ASSERT_TRUE(test::wait_for([&] { return !ready; }, 5s)) << "the device never rested";
    const int rested = ticks;
    std::this_thread::sleep_for(1s);  // four ticks' time: none may come
    EXPECT_EQ(ticks, rested);
    engine.call([](Player& player) { player.resume(); });
    EXPECT_TRUE(test::wait_for([&] { return ready && ticks > rested + 4; }, 5s))
        << "the engine did not tick again after Play";
    bool playing = false;
    engine.call([&](Player& player) { playing = player.playing && !player.paused; });
    EXPECT_TRUE(playing);
}

// Paused on our own stream, the engine thread sleeps with the stream open and holding the music.
// A server that goes away meanwhile wakes it all the same: the pause and its place stay, and Play
// brings the music back once there is a server again.
TEST_F(PlayerThreadTest, APausedStreamWhoseServerGoesAwayWakesTheEngine) {
    if (!test::SoundServer::available()) {
        GTEST_SKIP() << "pulseaudio is not installed";
    }
    test::SoundServer server;
    ASSERT_TRUE(test::play_through(server, "own"));
    CountedEngine counted;
    auto& ticks = counted.ticks;
    auto& ready = counted.ready;
    auto& engine = counted.engine;
    counted.play(track_at(tone("song.wav", 30.0)));
    ASSERT_TRUE(test::wait_for([&] { return ready && ticks > 4; }, 5s));
    double kept = 0;
    engine.call([&](Player& player) {
        player.pause();
        kept = player.place();
    });
    const int paused = ticks;
    std::this_thread::sleep_for(1s);  // four ticks' time: none may come
    EXPECT_EQ(ticks, paused);
    EXPECT_TRUE(ready);

    server.stop();
    EXPECT_TRUE(test::wait_for([&] { return !ready; }, 5s)) << "the loss was not noticed";
    bool held = false;
    engine.call([&](Player& player) {
        held = player.playing && player.paused && player.place() == kept && player.error.empty();
    });
    EXPECT_TRUE(held);

    ASSERT_TRUE(server.start());
    engine.call([](Player& player) { player.resume(); });
    EXPECT_TRUE(test::wait_for([&] { return ready.load(); }, 5s));
    EXPECT_TRUE(test::wait_for([&] { return server.has_client_stream(); }, 5s));
    engine.stop();
    unsetenv("PULSE_SERVER");
}

// Buttons pressed faster than the engine ticks, on our stream and on very short tracks: Pause,
// Play, Next and Stop cross the audio thread's own starts of followers, and the engine always
// answers and plays again at the end.
TEST_F(PlayerThreadTest, ButtonsPressedFastOnOurStreamNeverHoldTheEngine) {
    if (!test::SoundServer::available()) {
        GTEST_SKIP() << "pulseaudio is not installed";
    }
    test::SoundServer server;
    ASSERT_TRUE(test::play_through(server, "own"));
    std::vector<Item> list;
    for (int n = 0; n < 6; ++n) {
        list.push_back(track_at(tone("short" + std::to_string(n) + ".wav", 0.02 + 0.03 * n)));
    }
    PlayerThread engine({});
    engine.call([&](Player& player) {
        player.set_items(list);
        player.play();
    });
    std::mt19937 random(7);
    const std::vector<std::function<void(Player&)>> buttons = {
        [](Player& player) { player.pause(); }, [](Player& player) { player.resume(); },
        [](Player& player) { player.next(); },  [](Player& player) { player.prev(); },
        [](Player& player) { player.stop(); },  [](Player& player) { player.play(); }};
    for (int press = 0; press < 300; ++press) {
        engine.post(buttons[random() % buttons.size()]);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 12));
    }
    bool playing = false;
    ASSERT_TRUE(engine.call_within(
        [&](Player& player) {
            player.play();
            playing = player.playing && !player.paused;
        },
        5s));
    EXPECT_TRUE(playing);
    EXPECT_TRUE(engine.stop_within(5s));
    unsetenv("PULSE_SERVER");
}

// An engine thread held up (as by a share that does not answer) is waited for only so long:
// a call and a stop give up after their limit, and both happen once it goes on.
TEST_F(PlayerThreadTest, CallsAndStopsWaitOnlySoLongForAThreadThatIsHeldUp) {
    PlayerThread engine({});
    std::promise<void> share_back;
    std::shared_future<void> back = share_back.get_future().share();
    engine.post([back](Player&) { back.wait(); });
    std::atomic<bool> paused{false};
    EXPECT_FALSE(engine.call_within([&](Player&) { paused = true; }, 100ms));
    EXPECT_FALSE(engine.stop_within(100ms));
    EXPECT_FALSE(engine.stopped());
    share_back.set_value();
    EXPECT_TRUE(engine.stop_within(5s));  // what was posted before the stop still ran
    EXPECT_TRUE(paused);
    EXPECT_TRUE(engine.stopped());
}

}  // namespace
}  // namespace corvell
