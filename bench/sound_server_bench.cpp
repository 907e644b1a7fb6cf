// What the sound output costs the PC on PulseAudio, in one run:
//
//   build/bench/sound_server_bench [SECONDS]
//
// Starts a PulseAudio server of its own (a null sink, a private socket), then runs the real
// main window (Qt's offscreen platform) on SDL's pulseaudio driver and prints:
//   - playing: a 192 kbit/s MP3 in real time, CPU of this program and of the server over
//     SECONDS (default 60);
//   - Pause: the time to silence at the sink, then CPU and wake-ups (context switches a
//     second) of both while paused;
//   - Play: the time to sound at the sink;
//   - gaps between tracks, read from the sink's monitor (parec): 15 tones of varied length.
// Needs pulseaudio, pulseaudio-utils and ffmpeg (scripts/install-deps).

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
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "audio_output.h"
#include "bench_audio.h"
#include "player_app.h"
#include "ui_common.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pid_t spawn(std::vector<std::string> args, const fs::path& output = "/dev/null") {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// CPU seconds used so far by a process (all its threads), and its context switches.
struct Usage {
    double cpu = 0;
    long switches = 0;
};

Usage usage_of(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    usage.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                usage.switches += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return usage;
}

// A loop of its own: QApplication::quit would close the window, and with it the music.
void run_loop_for(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(span.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the UI loop for `span` and prints the CPU share and wake-ups of both processes.
void measure(const char* label, pid_t server, std::chrono::seconds span) {
    const Usage self_before = usage_of(getpid());
    const Usage server_before = usage_of(server);
    run_loop_for(span);
    const Usage self_after = usage_of(getpid());
    const Usage server_after = usage_of(server);
    const double seconds = static_cast<double>(span.count());
    const double self_cpu = 100 * (self_after.cpu - self_before.cpu) / seconds;
    const double server_cpu = 100 * (server_after.cpu - server_before.cpu) / seconds;
    std::printf(
        "%-8s player %5.2f %%  server %5.2f %%  total %5.2f %%   wake-ups/s player %6.1f "
        "server %6.1f\n",
        label, self_cpu, server_cpu, self_cpu + server_cpu,
        (self_after.switches - self_before.switches) / seconds,
        (server_after.switches - server_before.switches) / seconds);
}

// Records the sink's monitor into `raw` around a press of Play or Pause (`toggle`), and answers
// the frame of the recording at which it was pressed. Another stream of silence keeps the sink
// running, as on a desktop, so the monitor runs on in real time. Frames rendered by the press
// but not yet delivered are counted after it, so the figures below can only come out high.
std::size_t record_press(const fs::path& raw, const std::function<void()>& toggle) {
    const pid_t other = spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100",
                               "--channels=2", "--latency-msec=150", "-d", "shop", "/dev/zero"});
    const pid_t recorder = spawn({"parec", "--raw", "--format=s16le", "--rate=44100",
                                  "--channels=2", "--latency-msec=20", "-d", "shop.monitor"},
                                 raw);
    while (!fs::exists(raw) || fs::file_size(raw) == 0) {
        std::this_thread::sleep_for(1ms);
    }
    run_loop_for(500ms);
    const std::size_t pressed_at = fs::file_size(raw) / 4;
    toggle();
    run_loop_for(1000ms);
    kill(recorder, SIGTERM);
    waitpid(recorder, nullptr, 0);
    kill(other, SIGTERM);
    waitpid(other, nullptr, 0);
    return pressed_at;
}

// From Play to the first sound the sink mixes, in ms; the sink's latency comes on top.
double time_to_sound(const fs::path& raw, const std::function<void()>& play) {
    const std::size_t pressed_at = record_press(raw, play);
    const double first = corvell::bench::first_sound(raw, pressed_at);
    return first < 0 ? -1.0
                     : 1000.0 * (first - static_cast<double>(pressed_at)) / corvell::bench::RATE;
}

// From Pause to the last sound the sink mixes, in ms; the sink's latency comes on top.
double time_to_silence(const fs::path& raw, const std::function<void()>& pause) {
    const std::size_t pressed_at = record_press(raw, pause);
    const double last = corvell::bench::last_sound(raw);
    return std::max(1000.0 * (last + 1 - static_cast<double>(pressed_at)) / corvell::bench::RATE,
                    0.0);
}

// What the sound server's side says of the program's stream, from `pactl list sink-inputs`.
void print_stream_latency() {
    const fs::path listing = fs::temp_directory_path() / "corvell-sink-inputs.txt";
    const pid_t pactl = spawn({"pactl", "list", "sink-inputs"}, listing);
    waitpid(pactl, nullptr, 0);
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Latency:") != std::string::npos) {
            std::printf("stream  %s\n", line.substr(line.find_first_not_of(" \t")).c_str());
        }
    }
    fs::remove(listing);
}

}  // namespace

int main(int argc, char** argv) {
    const auto seconds = std::chrono::seconds(argc > 1 ? std::max(5, std::atoi(argv[1])) : 60);
    std::string pattern = (fs::temp_directory_path() / "corvell-sound-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path socket = dir / "native";
    std::ofstream(dir / "default.pa")
        << "load-module module-null-sink sink_name=shop\n"
           "load-module module-native-protocol-unix auth-anonymous=1 socket="
        << socket.string() << "\n";
    const pid_t server = spawn({"env", "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                                "PULSE_RUNTIME_PATH=" + dir.string(), "pulseaudio", "-n", "-F",
                                (dir / "default.pa").string(), "--daemonize=no",
                                "--exit-idle-time=-1", "--use-pid-file=no"});
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string address = "unix:" + socket.string();
    setenv("PULSE_SERVER", address.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::create_directories(dir / "mp3");
    const pid_t encoder = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=300", "-ac", "2", "-b:a", "192k",
                                 (dir / "mp3" / "five-minutes.mp3").string()});
    waitpid(encoder, nullptr, 0);
    fs::create_directories(dir / "tones");
    for (int i = 0; i < 15; ++i) {
        corvell::bench::write_tone(dir / "tones" / ("tone" + std::to_string(10 + i) + ".wav"),
                                   1.0 + 0.137 * (i % 7));
    }

    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    corvell::style_buttons(app);
    {
        corvell::PlayerApp player_app(dir / "config.json");
        player_app.root->show();
        player_app.load_folder(QString::fromStdString((dir / "mp3").string()), true);
        run_loop_for(3s);
        if (!player_app.player.playing) {
            std::printf("the MP3 does not play: %s\n", player_app.player.error.c_str());
            return 1;
        }
        measure("playing", server, seconds);
        print_stream_latency();

        std::printf("pause    %.0f ms from Pause to the last sound mixed\n",
                    time_to_silence(dir / "pause.raw", [&] { player_app.on_toggle(); }));
        run_loop_for(1s);
        measure("paused", server, std::min(seconds, std::chrono::seconds(20)));
        std::printf("resume   %.0f ms from Play to the first sound mixed\n",
                    time_to_sound(dir / "resume.raw", [&] { player_app.on_toggle(); }));

        player_app.player.stop();  // the recording starts in silence, with the first tone
        const fs::path raw = dir / "monitor.raw";
        const pid_t recorder = spawn({"parec", "--raw", "--format=s16le", "--rate=44100",
                                      "--channels=2", "--latency-msec=20", "-d", "shop.monitor"},
                                     raw);
        player_app.player.repeat = "off";
        player_app.load_folder(QString::fromStdString((dir / "tones").string()), true);
        QEventLoop until_silent;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (!player_app.player.playing) {
                until_silent.quit();
            }
        });
        check.start(200);
        until_silent.exec();
        run_loop_for(500ms);
        kill(recorder, SIGTERM);
        waitpid(recorder, nullptr, 0);
        auto runs = corvell::bench::gaps(raw);
        std::sort(runs.begin(), runs.end());
        if (runs.empty()) {
            std::printf("gaps     none found\n");
        } else {
            std::printf("gaps     %zu between 15 tracks: median %.1f ms, max %.1f ms\n",
                        runs.size(), runs[runs.size() / 2], runs.back());
        }
        player_app.player.shutdown();
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove_all(dir);
    return 0;
}
