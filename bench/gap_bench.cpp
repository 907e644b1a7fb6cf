// Silence between tracks: plays a folder of short tones through SDL's disk audio driver
// in real time, then finds the silent runs between tracks in the written stream.
//
//   build/bench/gap_bench [TRACKS [FORMAT...]]
//
// (a) the half-second poll alone; (b) the poll plus the engine's finished notification,
// posted to the UI loop as the program does. Each mode plays TRACKS tracks (default 15) of
// each FORMAT: wav (default), or mp3, ogg or flac, encoded from the same tones by ffmpeg
// (LAME, 192 kbit/s, with its gapless header) and sox (Vorbis quality 3; FLAC), or wav48k:
// WAVs of which every other one is resampled by sox to 48 kHz stereo, so every join changes
// the rate and the channels. A gap is a run of two or more silent frames: a tone's zero
// crossing, and the first sample of each tone, is a single one.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "audio_files.h"
#include "player_engine.h"

namespace fs = std::filesystem;

namespace {

using corvell::test::gaps;
using corvell::test::RATE;
using corvell::test::write_tone;

constexpr int TICK_MS = 500;
constexpr int kLengths = 7;

std::vector<double> measure(const fs::path& folder, const std::string& format, int tracks,
                            bool notification) {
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
            items[i].path =
                (folder / ("tone" + std::to_string(i % kLengths) + "." + format)).string();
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
    return gaps(raw, 2);
}

void report(const std::string& format, const char* mode, std::vector<double> runs) {
    const std::string label = format + " " + mode;
    std::sort(runs.begin(), runs.end());
    if (runs.empty()) {
        std::printf("%-40s no gaps: median and max 0 frames\n", label.c_str());
        return;
    }
    auto frames = [](double ms) { return std::lround(ms * RATE / 1000.0); };
    std::printf("%-40s gaps %2zu   median %6.1f ms (%ld frames)   max %6.1f ms (%ld frames)\n",
                label.c_str(), runs.size(), runs[runs.size() / 2], frames(runs[runs.size() / 2]),
                runs.back(), frames(runs.back()));
}

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The WAV tone `name` in `format`, beside it.
bool encode(const fs::path& folder, const std::string& name, const std::string& format) {
    const std::string wav = (folder / (name + ".wav")).string();
    const std::string out = (folder / (name + "." + format)).string();
    if (format == "mp3") {
        return run({"ffmpeg", "-loglevel", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a",
                    "192k", out});
    }
    if (format == "ogg") {
        return run({"sox", wav, "-C", "3", out});
    }
    if (format == "wav48k") {
        const bool odd = (name.back() - '0') % 2 == 1;
        return run({"sox", wav, out + ".wav", "rate", odd ? "48000" : "44100", "channels",
                    odd ? "2" : "1"}) &&
               (fs::rename(out + ".wav", out), true);
    }
    return format == "wav" || (format == "flac" && run({"sox", wav, out}));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int tracks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
    std::vector<std::string> formats(argv + std::min(argc, 2), argv + argc);
    if (formats.empty()) {
        formats.push_back("wav");
    }
    std::string pattern = fs::temp_directory_path() / "corvell-gap-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path folder = pattern;
    // Tracks of different lengths end at different points of the audio buffer and of the poll.
    for (int i = 0; i < kLengths; ++i) {
        write_tone(folder / ("tone" + std::to_string(i) + ".wav"), 1.0 + 0.137 * i);
    }
    for (const auto& format : formats) {
        for (int i = 0; i < kLengths; ++i) {
            if (!encode(folder, "tone" + std::to_string(i), format)) {
                std::fprintf(stderr, "cannot make %s tracks\n", format.c_str());
                return 1;
            }
        }
        report(format, "(a) poll every 500 ms", measure(folder, format, tracks, false));
        report(format, "(b) poll + finished notification", measure(folder, format, tracks, true));
    }
    fs::remove_all(folder);
    return 0;
}
