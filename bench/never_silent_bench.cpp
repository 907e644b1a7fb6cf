// The figures for a shop that must never fall silent:
//   - from a saved music folder appearing (a share that mounts late) to music;
//   - the longest silence between 20 ms tracks, and with four busy processes beside;
//   - start-up to a window that answers, with 20,000 entries on a slow share (0.6 ms a look,
//     slow_storage preloaded: the program re-runs itself with it);
//   - what the watchdog's record costs the audio thread per buffer.
//
//   build/bench/never_silent_bench
//
// Real widgets on Qt's offscreen platform, real audio on SDL's disk driver in real time.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <nlohmann/json.hpp>

#include "audio_files.h"
#include "player_app.h"
#include "player_link.h"
#include "player_thread.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

fs::path make_root() {
    std::string pattern = fs::temp_directory_path() / "corvell-silent-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// From the folder's making to the first track playing, five times.
void folder_appearing_to_music(const fs::path& root) {
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        const fs::path folder = root / ("stick" + std::to_string(round));
        std::ofstream(root / "config.json")
            << nlohmann::json{{"music_folder", folder.string()}}.dump();
        corvell::PlayerApp app(root / "config.json");
        QTest::qWait(300 + 370 * round);  // the folder comes at another moment of the look
        fs::create_directories(folder);
        fs::copy_file(fs::path(CORVELL_TEST_AUDIO_DIR) / "tone.wav", folder / "a.wav");
        const auto made = Clock::now();
        if (!QTest::qWaitFor([&] { return app.player.playing; }, 20'000)) {
            std::printf("folder appearing: no music after 20 s\n");
            return;
        }
        times.push_back(ms_since(made));
    }
    std::sort(times.begin(), times.end());
    std::printf("folder appearing to music: median %.0f ms, longest %.0f ms (5 rounds)\n",
                times[times.size() / 2], times.back());
}

double longest_gap(const fs::path& root, int busy) {
    std::vector<pid_t> busy_pids;
    for (int n = 0; n < busy; ++n) {
        std::string sh = "sh";
        std::string c = "-c";
        std::string loop = "while :; do :; done";
        char* argv[] = {sh.data(), c.data(), loop.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0) {
            busy_pids.push_back(pid);
        }
    }
    std::vector<corvell::Item> list;
    for (int n = 0; n < 10; ++n) {
        corvell::Item item;
        item.path = (root / ("short" + std::to_string(n) + ".wav")).string();
        corvell::test::write_tone(item.path, 0.02);
        list.push_back(item);
    }
    const fs::path raw = root / "gaps.raw";
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    {
        corvell::PlayerThread engine({});
        engine.call([&](corvell::Player& player) {
            player.set_items(list);
            player.play();
        });
        std::this_thread::sleep_for(10s);
        engine.call([](corvell::Player& player) { player.stop(); });
    }
    for (const pid_t pid : busy_pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const auto gaps = corvell::test::gaps(raw);
    fs::remove(raw);
    return gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
}

// In the process that slow_storage is preloaded into: the window answers once the UI loop runs.
void start_up_on_a_slow_share(const fs::path& root) {
    const fs::path share = getenv("CORVELL_SLOW_UNDER");
    nlohmann::json tracks = nlohmann::json::array();
    for (int n = 0; n < 20'000; ++n) {
        tracks.push_back({{"file", "track" + std::to_string(n) + ".wav"}});
    }
    fs::create_directories(share);
    fs::copy_file(fs::path(CORVELL_TEST_AUDIO_DIR) / "tone.wav", share / "track0.wav");
    std::ofstream(share / "playlist.json") << nlohmann::json{{"tracks", tracks}}.dump();
    std::ofstream(root / "config.json") << nlohmann::json{{"music_folder", share.string()}}.dump();
    const auto start = Clock::now();
    corvell::PlayerApp app(root / "config.json");
    app.root->show();
    QApplication::processEvents();
    const double answers = ms_since(start);
    const bool played = QTest::qWaitFor([&] { return app.player.playing; }, 120'000);
    std::printf(played ? "" : "slow share: no music after 2 minutes\n");
    std::printf("slow share, 20,000 entries: window answers after %.0f ms, music after %.0f ms\n",
                answers, ms_since(start));
}

void record_cost() {
    using namespace corvell::watchdog;
    Record record = Record::create();
    setenv(RECORD_VARIABLE, std::to_string(dup(static_cast<int>(record.native()))).c_str(), 1);
    connect();
    const std::string path = "/music/a folder/a track of the shop.mp3";
    constexpr int CALLS = 10'000'000;
    const auto start = Clock::now();
    for (int n = 0; n < CALLS; ++n) {
        decoding(Reader::audio, path);
        waiting(Reader::audio, true);
        waiting(Reader::audio, false);
        decoded(Reader::audio);
    }
    const double per_buffer_ns = ms_since(start) * 1e6 / CALLS;
    // 44,100 frames a second in buffers of 1024: 43 buffers.
    std::printf(
        "record: %.0f ns a buffer (a decoder call with one read), %.1f us a second "
        "of music, %.4f%% of a core\n",
        per_buffer_ns, per_buffer_ns * 43 / 1000, per_buffer_ns * 43 / 1e7);
}

}  // namespace

int main(int argc, char** argv) {
    if (getenv("CORVELL_SLOW_UNDER") == nullptr) {
        // Once as it is, then again with the slow share preloaded.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        const fs::path root = make_root();
        {
            QApplication app(argc, argv);
            folder_appearing_to_music(root);
            std::printf("20 ms tracks: longest gap %.1f ms\n", longest_gap(root, 0));
            std::printf("20 ms tracks, 4 busy processes: longest gap %.1f ms\n",
                        longest_gap(root, 4));
            record_cost();
        }
        std::fflush(stdout);
        setenv("CORVELL_SLOW_UNDER", (root / "share").c_str(), 1);
        setenv("CORVELL_SLOW_US", "600", 1);
        setenv("LD_PRELOAD", CORVELL_SLOW_STORAGE, 1);
        setenv("CORVELL_BENCH_ROOT", root.c_str(), 1);
        pid_t child = 0;
        posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
        waitpid(child, nullptr, 0);
        fs::remove_all(root);
        return 0;
    }
    QApplication app(argc, argv);
    start_up_on_a_slow_share(getenv("CORVELL_BENCH_ROOT"));
    return 0;
}
