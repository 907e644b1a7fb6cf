// load_folder on large folders, beside `find` on the same folder as the floor.
//
//   build/bench/load_folder_bench
//
// The folders are made once per run under the system's temporary folder and removed after.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "playlist.h"

namespace {

namespace fs = std::filesystem;

// Builds two folder trees on first use, one of bare files on two levels and one described by a
// playlist.json, and times corvell::load_folder on each. Two kinds of baseline run on the same
// trees: a find process for each, and a plain parse of the manifest text. All the benchmarks reach
// the trees through folders(), before their timed loops, so making the files stays out of the
// figures.
constexpr int kTopFiles = 25'000;
constexpr int kSubfolders = 100;
constexpr int kFilesPerSubfolder = 250;  // 25,000 + 100 x 250 = 50,000 audio files
constexpr int kManifestTracks = 20'000;
constexpr const char* kExtensions[] = {".mp3", ".ogg", ".flac", ".wav", ".m4a"};

// The temporary stream creates an empty file and closes it at once, so these tracks have names but
// no audio data.
void touch(const fs::path& path) {
    std::ofstream{path};
}

// The 5 must match the length of kExtensions. Number 7 gives 7 % 5 = 2, so "track 7.flac";
// distinct numbers keep names unique within a folder.
std::string file_name(int number) {
    return "track " + std::to_string(number) + kExtensions[number % 5];
}

class Folders {
public:
    Folders() {
        std::string pattern = fs::temp_directory_path() / "corvell-bench-XXXXXX";
        // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
        // afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        _root = pattern;
        make_scan_folder(_root / "scan");
        make_manifest_folder(_root / "manifest");
    }
    ~Folders() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(_root, ignored);
    }

    fs::path scan() const { return _root / "scan"; }
    fs::path manifest() const { return _root / "manifest"; }

private:
    static void make_scan_folder(const fs::path& folder) {
        fs::create_directories(folder);
        for (int i = 0; i < kTopFiles; ++i) {
            touch(folder / file_name(i));
        }
        for (int s = 0; s < kSubfolders; ++s) {
            const fs::path sub = folder / ("album " + std::to_string(s));
            fs::create_directory(sub);
            for (int i = 0; i < kFilesPerSubfolder; ++i) {
                touch(sub / file_name(i));
            }
        }
    }

    static void make_manifest_folder(const fs::path& folder) {
        fs::create_directories(folder / "music");
        nlohmann::json tracks = nlohmann::json::array();
        for (int i = 0; i < kManifestTracks; ++i) {
            // One string serves both the file made on disk and the manifest entry, relative to the
            // manifest's folder, so each entry names a file that exists.
            const std::string file = "music/" + file_name(i);
            touch(folder / file);
            tracks.push_back({{"file", file},
                              {"title", "Track " + std::to_string(i)},
                              {"author", "Artist " + std::to_string(i % 97)},
                              {"license", "CC BY 4.0"},
                              {"source", "https://music.example/source"},
                              {"page_url", "https://music.example/track/" + std::to_string(i)},
                              {"seconds", 120 + i % 240}});
        }
        std::ofstream(folder / "playlist.json") << nlohmann::json{{"tracks", tracks}}.dump(2);
    }

    fs::path _root;
};

const Folders& folders() {
    // Built at the first call, even when only one benchmark is selected, and destroyed at normal
    // program exit, which removes the trees.
    static const Folders made;
    return made;
}

// Times the call alone: the list it returns is freed outside the timed part.
void load_folder(benchmark::State& state, const fs::path& folder) {
    for (auto _ : state) {
        auto items = corvell::load_folder(folder);
        benchmark::DoNotOptimize(items.data());
        state.PauseTiming();
        state.counters["tracks"] = static_cast<double>(items.size());
        // Left to the end of the scope, the list would be destroyed after ResumeTiming and its
        // cost counted.
        items = {};
        state.ResumeTiming();
    }
}

void BM_LoadFolderScan(benchmark::State& state) {
    load_folder(state, folders().scan());
}
void BM_LoadFolderManifest(benchmark::State& state) {
    load_folder(state, folders().manifest());
}

// The floor: the same folders listed by find, a separate process, timed by the wall clock.
void find_floor(benchmark::State& state, const fs::path& folder) {
    // Depth 2 is enough for both trees: files lie either directly in the folder or one subfolder
    // down. The quotes keep a path with spaces whole.
    const std::string command = "find '" + folder.string() + "' -maxdepth 2 -type f > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
}

// What any manifest read costs at least: parsing the JSON text with the same library.
void BM_ParseManifestOnly(benchmark::State& state) {
    std::ostringstream text;
    // The file is read into memory before the loop, so disk access is not timed; the copy made by
    // str() and the destruction of parsed are.
    text << std::ifstream(folders().manifest() / "playlist.json").rdbuf();
    for (auto _ : state) {
        auto parsed = nlohmann::json::parse(text.str());
        benchmark::DoNotOptimize(parsed);
    }
}

void BM_FindScan(benchmark::State& state) {
    find_floor(state, folders().scan());
}
void BM_FindManifest(benchmark::State& state) {
    find_floor(state, folders().manifest());
}

// Real time matters most for the find benchmarks, whose work happens in a child process that this
// process's CPU time would miss.
BENCHMARK(BM_LoadFolderScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFolderManifest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindManifest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseManifestOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
