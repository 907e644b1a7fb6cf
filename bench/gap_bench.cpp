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

#include "player_engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int RATE = 44100;
constexpr int TICK_MS = 500;
constexpr int kLengths = 7;

// A 440 Hz tone with no fade: every sample but the zero crossings is loud.
void write_tone(const fs::path& path, double seconds) {
    const auto frames = static_cast<std::uint32_t>(RATE * seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + frames * 2);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(RATE);
    u32(RATE * 2);
    u16(2);
    u16(16);
    out << "data";
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / RATE));
        u16(static_cast<std::uint16_t>(sample));
    }
}

// Lengths in ms of the runs of silent frames (both channels zero) between the first and the
// last sound; runs under 1 ms are zero crossings of the tone, not gaps.
std::vector<double> gaps(const fs::path& raw) {
    std::vector<std::int16_t> data(fs::file_size(raw) / sizeof(std::int16_t));
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(data.data()),
              static_cast<std::streamsize>(data.size() * sizeof(std::int16_t)));
    const std::size_t frames = data.size() / 2;
    auto silent = [&](std::size_t f) { return data[2 * f] == 0 && data[2 * f + 1] == 0; };
    std::size_t first = 0;
    while (first < frames && silent(first)) {
        ++first;
    }
    std::size_t last = frames;
    while (last > first && silent(last - 1)) {
        --last;
    }
    std::vector<double> runs;
    for (std::size_t f = first; f < last;) {
        if (!silent(f)) {
            ++f;
            continue;
        }
        std::size_t end = f;
        while (end < last && silent(end)) {
            ++end;
        }
        const double ms = 1000.0 * static_cast<double>(end - f) / RATE;
        if (ms >= 1.0) {
            runs.push_back(ms);
        }
        f = end;
    }
    return runs;
}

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
