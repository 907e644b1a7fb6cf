// Checks, under Wine, the engine on the real SDL2_mixer of the Windows program: SDL's disk
// driver writes what would sound into a file. Every format the program decodes plays, bad
// tracks are skipped, a folder and file with non-ASCII names play, and the next track starts
// on the audio thread with no more silence than the rest of one buffer.
// Usage: windows_player_check AUDIO_FIXTURES_FOLDER. Exit status 0 when all hold.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio_files.h"
#include "player_engine.h"
#include "playlist.h"
#include "wine_check.h"

namespace fs = std::filesystem;
using namespace corvell;
using namespace corvell::wine_check;
using namespace std::chrono_literals;

namespace {

// SDL's disk driver writes what would sound into `file`, in real time. (Its pace is left alone:
// under Windows SDL 2.26 reads both of the driver's settings into one buffer, and the second
// would overwrite the file name.)
void use_disk_output(const fs::path& file) {
    _putenv_s("SDL_AUDIODRIVER", "disk");
    _putenv_s("SDL_DISKAUDIOFILE", file.string().c_str());
}

// The formats in turn from a folder with non-ASCII names; the unplayable ones are skipped.
void check_formats(const fs::path& fixtures, const fs::path& dir) {
    const fs::path folder = dir / L"M\u00FAsica \u65E5\u672C";
    fs::create_directories(folder);
    const std::vector<std::pair<std::string, std::wstring>> files = {
        {"tone.wav", L"01 caf\u00E9.wav"},     {"tone.m4a", L"02 unplayable.m4a"},
        {"tone.ogg", L"03 \u00E9t\u00E9.ogg"}, {"corrupt.mp3", L"04 corrupt.mp3"},
        {"tone.mp3", L"05 \u6771\u4EAC.mp3"},  {"tone.flac", L"06 \u00DF.flac"}};
    for (const auto& [fixture, name] : files) {
        fs::copy_file(fixtures / fixture, folder / name);
    }
    use_disk_output(dir / "formats.raw");

    std::vector<int> started;
    Player* watched = nullptr;
    Player player([&] {
        if (watched != nullptr && watched->playing &&
            (started.empty() || started.back() != watched->index)) {
            started.push_back(watched->index);
        }
    });
    watched = &player;
    player.set_items(load_folder(folder));
    player.repeat = "off";
    check(player.items.size() == 6, "the folder's six files are listed");
    check(player.play(), "the first track plays");
    const bool ended = wait_for([&] {
        player.tick();
        return !player.playing;
    });
    check(ended, "the list plays to its end");
    check(started == std::vector<int>({0, 2, 4, 5}), "WAV, Ogg, MP3 and FLAC play in turn");
    check(player.bad() == std::set<int>({1, 3}), "the unplayable tracks are skipped");
    player.shutdown();
    const auto loud = fs::file_size(dir / "formats.raw") > 4 * 5000 * 4;
    check(loud, "what the output received holds the four tracks");
}

void check_follower(const fs::path& dir) {
    const fs::path raw = dir / "follower.raw";
    use_disk_output(raw);
    test::write_tone(dir / "first.wav", 2.5);
    test::write_tone(dir / "second.wav", 0.5);
    std::atomic<int> finished{0};
    Player player({}, [&] { ++finished; });
    std::vector<Item> items(2);
    items[0].path = (dir / "first.wav").string();
    items[1].path = (dir / "second.wav").string();
    player.set_items(items);
    player.repeat = "off";
    player.play();
    player.tick();  // the first track ends within the queueing margin: its follower is queued
    check(wait_for([&] { return finished == 2; }), "both tracks end without a tick between");
    player.shutdown();
    const auto gaps = test::gaps(raw);
    const double longest = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
    std::printf("   longest silence between the tracks: %.1f ms\n", longest);
    check(longest <= 23.3, "no more silence between them than one buffer");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_player_check AUDIO_FIXTURES_FOLDER\n");
        return 2;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("corvell-player-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);  // what a run that crashed left
    fs::create_directories(dir);

    check_formats(argv[1], dir);
    check_follower(dir);

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status();
}
