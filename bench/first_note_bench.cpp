// Time without music at a start and at a restart after a crash, on the real program under its
// watchdog, for music folders of 1,000 and 20,000 tracks, with and without playlist.json, on the
// local disk and on a share that answers each look (stat, open, a folder's next entry, a read)
// in 0.6 ms or in 30 ms (tests/app/slow_storage.cpp, preloaded).
//
//   build/bench/first_note_bench [--rounds N] [--limit SECONDS] [PROGRAM]
//
// PROGRAM is a packaged Corvell_MediaPlayer (by default the development build's). A one-file
// program built with the xcb platform alone needs a display: run the bench under
// `xvfb-run -a` with QT_QPA_PLATFORM=xcb.
//
// Each round starts the program in a folder of its own, on SDL's disk driver in real time, and
// prints the time from the start to the first sound written; once the track has played for a
// second, it kills the player with SIGSEGV from outside (nothing to blame) and prints the time
// from the kill, and from the new player's process, to the first sound again. Medians of the
// rounds. A start that brings no sound within the limit ends that case; its restart is then
// measured after a start with a playlist.json, taken away before the crash.

#include <fcntl.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The disk driver's output file, read as it grows: whether sound came since the last look. A
// new player's device truncates the file, and what follows is new as well.
class Output {
public:
    explicit Output(fs::path path) : _path(std::move(path)) {}

    bool sound_came() {
        std::ifstream file(_path, std::ios::binary);
        if (!file) {
            return false;
        }
        file.seekg(0, std::ios::end);
        const auto size = static_cast<std::uint64_t>(file.tellg());
        if (size < _read) {
            _read = 0;
        }
        file.seekg(static_cast<std::streamoff>(_read));
        std::string bytes(size - _read, '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        _read += static_cast<std::uint64_t>(file.gcount());
        return bytes.find_first_not_of('\0') != std::string::npos;
    }
    void skip_what_is_there() { sound_came(); }

private:
    fs::path _path;
    std::uint64_t _read = 0;
};

// The watchdog's child, read from /proc.
std::optional<pid_t> child_of(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat_file(entry.path() / "stat");
        pid_t id = 0;
        std::string name;
        char state = 0;
        pid_t its_parent = 0;
        if (stat_file >> id >> name >> state >> its_parent && its_parent == parent) {
            return id;
        }
    }
    return std::nullopt;
}

template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Case {
    const char* storage;
    const char* slow_us;  // nullptr: the local disk
    int entries;
    bool manifest;
};

struct Times {
    std::vector<double> start, after_crash, after_restart;
    bool gave_up = false;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class Bench {
public:
    Bench(fs::path program, int rounds, std::chrono::seconds limit)
        : _program(std::move(program)), _rounds(rounds), _limit(limit) {
        std::string pattern = fs::temp_directory_path() / "corvell-first-note-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        _root = pattern;
        corvell::test::write_tone(_root / "tone.wav", 60.0);
    }
    ~Bench() {
        std::error_code ignored;
        fs::remove_all(_root, ignored);
    }

    Times run(const Case& c) {
        const fs::path music = music_folder(c.entries, c.manifest);
        const fs::path install = _root / "install";
        fs::remove_all(install);
        fs::create_directories(install);
        fs::copy_file(_program, install / "Corvell_MediaPlayer");
        std::ofstream(install / "config.json")
            << nlohmann::json{{"music_folder", music.string()}, {"update_enabled", false}}.dump();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (_root / "out.raw").c_str(), 1);
        unsetenv("SDL_DISKAUDIODELAY");
        setenv("XDG_CACHE_HOME", (_root / "cache").c_str(), 1);
        setenv("QT_QPA_PLATFORM", getenv("CORVELL_BENCH_QT_PLATFORM"), 1);
        if (c.slow_us != nullptr) {
            setenv("LD_PRELOAD", CORVELL_SLOW_STORAGE, 1);
            setenv("CORVELL_SLOW_UNDER", music.c_str(), 1);
            setenv("CORVELL_SLOW_US", c.slow_us, 1);
        }
        Times times;
        for (int round = 0; round < _rounds && !times.gave_up; ++round) {
            one_round(install, times, std::nullopt);
        }
        if (times.gave_up && !c.manifest) {
            // The restart does not wait for the listing: it is measured after a start that had
            // a playlist.json, taken away before the crash.
            for (int round = 0; round < _rounds; ++round) {
                one_round(install, times, std::pair(music, c.entries));
            }
        }
        unsetenv("LD_PRELOAD");
        unsetenv("CORVELL_SLOW_UNDER");
        unsetenv("CORVELL_SLOW_US");
        return times;
    }

private:
    // One folder per size, of hard links to one 60 s tone; playlist.json added or taken away.
    fs::path music_folder(int entries, bool manifest) {
        const fs::path folder = _root / ("music-" + std::to_string(entries));
        if (!fs::exists(folder)) {
            fs::create_directories(folder);
            for (int n = 0; n < entries; ++n) {
                fs::create_hard_link(_root / "tone.wav", folder / track_name(n));
            }
        }
        fs::remove(folder / "playlist.json");
        if (manifest) {
            write_manifest(folder, entries);
        }
        return folder;
    }

    static void write_manifest(const fs::path& folder, int entries) {
        nlohmann::json tracks = nlohmann::json::array();
        for (int n = 0; n < entries; ++n) {
            tracks.push_back({{"file", track_name(n)}, {"title", "Track " + std::to_string(n)}});
        }
        std::ofstream(folder / "playlist.json") << nlohmann::json{{"tracks", tracks}}.dump();
    }

    static std::string track_name(int n) {
        std::ostringstream name;
        name << "track" << 100'000 + n << ".wav";
        return name.str();
    }

    // `start_with_manifest`: a folder without playlist.json gets one for the start alone.
    void one_round(const fs::path& install, Times& times,
                   std::optional<std::pair<fs::path, int>> start_with_manifest) {
        if (start_with_manifest) {
            write_manifest(start_with_manifest->first, start_with_manifest->second);
        }
        fs::remove(_root / "out.raw");
        Output output(_root / "out.raw");
        std::string program = (install / "Corvell_MediaPlayer").string();
        char* argv[] = {program.data(), nullptr};
        pid_t watchdog = 0;
        const auto started = Clock::now();
        posix_spawn_file_actions_t quiet;  // the program's own messages stay off the table
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&watchdog, program.c_str(), &quiet, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        if (!wait_until([&] { return output.sound_came(); }, _limit)) {
            times.gave_up = true;
            end(watchdog);
            return;
        }
        if (start_with_manifest) {
            fs::remove(start_with_manifest->first / "playlist.json");
        } else {
            times.start.push_back(ms_between(started, Clock::now()));
        }

        std::this_thread::sleep_for(1s);  // a place in the track for the record
        const auto victim = child_of(watchdog);
        if (!victim) {
            end(watchdog);
            return;
        }
        kill(*victim, SIGSEGV);
        const auto crashed = Clock::now();
        wait_until([&] { return !fs::exists("/proc/" + std::to_string(*victim)); }, 10s);
        output.skip_what_is_there();  // what the killed player wrote last
        std::optional<Clock::time_point> restarted;
        const bool back = wait_until(
            [&] {
                if (!restarted) {
                    if (const auto child = child_of(watchdog); child && *child != *victim) {
                        restarted = Clock::now();
                    }
                }
                return output.sound_came();
            },
            _limit);
        if (back) {
            const auto heard = Clock::now();
            times.after_crash.push_back(ms_between(crashed, heard));
            times.after_restart.push_back(ms_between(restarted.value_or(crashed), heard));
        }
        end(watchdog);
    }

    static void end(pid_t watchdog) {
        kill(watchdog, SIGTERM);
        if (!wait_until([&] { return waitpid(watchdog, nullptr, WNOHANG) == watchdog; }, 20s)) {
            if (const auto child = child_of(watchdog)) {
                kill(*child, SIGKILL);
            }
            kill(watchdog, SIGKILL);
            waitpid(watchdog, nullptr, 0);
        }
    }

    fs::path _program;
    int _rounds;
    std::chrono::seconds _limit;
    fs::path _root;
};

std::string shown(const std::vector<double>& values, bool gave_up, std::chrono::seconds limit) {
    char text[64];
    if (values.empty()) {
        std::snprintf(text, sizeof text, gave_up ? "> %lld s" : "-",
                      static_cast<long long>(limit.count()));
    } else {
        std::snprintf(text, sizeof text, "%.0f ms", median(values));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path program = CORVELL_PACKAGED_PROGRAM;
    int rounds = 5;
    auto limit = std::chrono::seconds(60);
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        if (arg == "--rounds" && n + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++n]));
        } else if (arg == "--limit" && n + 1 < argc) {
            limit = std::chrono::seconds(std::max(1, std::atoi(argv[++n])));
        } else {
            program = arg;
        }
    }
    const char* platform = getenv("QT_QPA_PLATFORM");
    setenv("CORVELL_BENCH_QT_PLATFORM", platform != nullptr ? platform : "offscreen", 1);

    const Case cases[] = {
        {"local disk", nullptr, 1'000, true},    {"local disk", nullptr, 1'000, false},
        {"local disk", nullptr, 20'000, true},   {"local disk", nullptr, 20'000, false},
        {"share, 0.6 ms", "600", 1'000, true},   {"share, 0.6 ms", "600", 1'000, false},
        {"share, 0.6 ms", "600", 20'000, true},  {"share, 0.6 ms", "600", 20'000, false},
        {"share, 30 ms", "30000", 1'000, true},  {"share, 30 ms", "30000", 1'000, false},
        {"share, 30 ms", "30000", 20'000, true}, {"share, 30 ms", "30000", 20'000, false},
    };
    std::printf("%s, medians of %d\n", program.c_str(), rounds);
    std::printf(
        "| Storage | Tracks | playlist.json | Start to first note | Crash to music | "
        "Restart to music |\n|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    Bench bench(program, rounds, limit);
    for (const Case& c : cases) {
        const Times times = bench.run(c);
        std::printf("| %s | %d | %s | %s | %s | %s |\n", c.storage, c.entries,
                    c.manifest ? "yes" : "no", shown(times.start, times.gave_up, limit).c_str(),
                    shown(times.after_crash, false, limit).c_str(),
                    shown(times.after_restart, false, limit).c_str());
        std::fflush(stdout);
    }
    return 0;
}
