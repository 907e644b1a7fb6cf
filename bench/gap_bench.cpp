// Silence between tracks: plays a folder of short tones through SDL's disk audio driver
// in real time, then finds the silent runs between tracks in the written stream.
//
//   build/bench/gap_bench [TRACKS]
//
// (a) the half-second poll alone; (b) the poll plus the engine's finished notification,
// posted to the UI loop as the program does. Each mode plays TRACKS tracks (default 15).

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "bench_audio.h"
#include "player_engine.h"

namespace fs = std::filesystem;

namespace {

using corvell::bench::gaps;
using corvell::bench::RATE;
using corvell::bench::write_tone;

constexpr int TICK_MS = 500;
constexpr int kLengths = 7;

std::vector<double> measure(const fs::path& folder, int tracks, bool notification) {
    const fs::path raw = folder / (notification ? "b.raw" : "a.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");  // the driver then keeps real time
    {
        corvell::Player* player_ptr = nullptr;
        QObject context;
        corvell::Player player({}, [&] {
            if (notification) {
                QMetaObject::invokeMethod(
                    &context, [&] { player_ptr->tick(); }, Qt::QueuedConnection);
            }
        });
        player_ptr = &player;
        std::vector<corvell::Item> items(static_cast<std::size_t>(tracks));
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i].path = (folder / ("tone" + std::to_string(i % kLengths) + ".wav")).string();
        }
        player.repeat = "off";
        player.set_items(items);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            player.tick();
            if (!player.playing) {
                QCoreApplication::quit();
            }
        });
        poll.start(TICK_MS);
        player.play();
        QCoreApplication::exec();
        player.shutdown();
    }
    return gaps(raw);
}

void report(const char* label, std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    if (runs.empty()) {
        std::printf("%-40s no gaps found\n", label);
        return;
    }
    std::printf("%-40s gaps %2zu   median %6.1f ms   max %6.1f ms\n", label, runs.size(),
                runs[runs.size() / 2], runs.back());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int tracks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
    std::string pattern = fs::temp_directory_path() / "corvell-gap-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path folder = pattern;
    // Tracks of different lengths end at different points of the audio buffer and of the poll.
    for (int i = 0; i < kLengths; ++i) {
        write_tone(folder / ("tone" + std::to_string(i) + ".wav"), 1.0 + 0.137 * i);
    }
    report("(a) poll every 500 ms", measure(folder, tracks, false));
    report("(b) poll + finished notification", measure(folder, tracks, true));
    fs::remove_all(folder);
    return 0;
}
