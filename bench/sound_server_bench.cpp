// What the sound output costs the PC on PulseAudio, in one run:
//
//   build/bench/sound_server_bench [SECONDS] [own|sdl] [SERVER_PID]
//
// Starts a PulseAudio server of its own (a null sink, a private socket), then runs the real
// main window (Qt's offscreen platform) on the program's own stream ("own", the default) or on
// SDL's pulseaudio driver ("sdl"), and prints (on the server PULSE_SERVER names, with a
// default sink "shop", when the server's process is given: bench/pipewire_bench.sh):
//   - playing: a 192 kbit/s MP3 in real time, CPU of this program and of the server over
//     SECONDS (default 60);
//   - paused: CPU and wake-ups (context switches a second) of both;
//   - on a track of noise that tells where it is: the time from Pause to the last sound heard
//     and from Play to the first, read from the sink's monitor (parec), and where the music
//     went on against where it stopped, read from a pipe sink;
//   - gaps between tracks: 15 tones of varied length in a repeat-"off" list, and how much of
//     the last one is missing at the end of the list.
// Needs pulseaudio, pulseaudio-utils, sox and ffmpeg (scripts/install-deps).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "audio_files.h"
#include "audio_output.h"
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

// CPU seconds used so far by a process (all its threads), and each thread's context switches:
// a thread that ends between two readings takes its count with it, so only threads in both
// readings are compared.
struct Usage {
    double cpu = 0;
    std::map<std::string, long> switches;  // by thread
};

long switches_between(const Usage& before, const Usage& after) {
    long switches = 0;
    for (const auto& [thread, count] : after.switches) {
        const auto earlier = before.switches.find(thread);
        switches += count - (earlier != before.switches.end() ? earlier->second : 0);
    }
    return switches;
}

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
                usage.switches[task.path().filename().string()] +=
                    std::stol(line.substr(line.find(':') + 1));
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
        static_cast<double>(switches_between(self_before, self_after)) / seconds,
        static_cast<double>(switches_between(server_before, server_after)) / seconds);
}

// A sink recorded into a file in real time, silence included. Frames played before a mark but
// not yet read are counted after it, so times from a mark can only come out high.
class Recording {
public:
    // The null sink "shop" through its monitor, while another stream of silence keeps it
    // running, as on a desktop.
    static std::vector<std::string> monitor() {
        return {"parec",        "--raw",        "--format=s16le",
                "--rate=44100", "--channels=2", "--latency-msec=20",
                "-d",           "shop.monitor"};
    }
    // The sink "listened", which writes into a pipe what it plays. A null sink's monitor may
    // lose the first frames of a new stream: the sink rewinds to slot it in at once, which a
    // loudspeaker plays but a recording already delivered cannot take in. The pipe sink never
    // rewinds, so it tells where the music went on.
    static std::vector<std::string> pipe(const fs::path& dir) {
        return {"cat", (dir / "listened.pipe").string()};
    }

    Recording(fs::path raw, std::vector<std::string> recorder) : _raw(std::move(raw)) {
        if (recorder.front() == "parec") {
            _other = spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100",
                            "--channels=2", "--latency-msec=150", "-d", "shop", "/dev/zero"});
        }
        _recorder = spawn(std::move(recorder), _raw);
        while (!fs::exists(_raw) || fs::file_size(_raw) == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~Recording() { stop(); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The frame recorded now.
    std::size_t mark() const { return fs::file_size(_raw) / 4; }

    void stop() {
        for (pid_t* pid : {&_recorder, &_other}) {
            if (*pid > 0) {
                kill(*pid, SIGTERM);
                waitpid(*pid, nullptr, 0);
                *pid = 0;
            }
        }
    }

private:
    fs::path _raw;
    pid_t _other = 0;
    pid_t _recorder = 0;
};

void set_default_sink(const std::string& sink) {
    waitpid(spawn({"pactl", "set-default-sink", sink}), nullptr, 0);
}

double frames_to_ms(double frames) {
    return 1000.0 * frames / corvell::test::RATE;
}

// What one Pause and Play 2 s later sounded like on a sink.
struct PauseAndPlay {
    std::vector<std::int16_t> heard;
    std::size_t paused_at = 0;  // the frames recorded at Pause and at Play
    std::size_t played_at = 0;
    corvell::test::Silence pause;  // from the last sound heard to the first after Play
};

PauseAndPlay pause_and_play(corvell::PlayerApp& player_app, const fs::path& folder,
                            const fs::path& raw, std::vector<std::string> recorder) {
    player_app.load_folder(QString::fromStdString(folder.string()), true);
    Recording recording(raw, std::move(recorder));
    run_loop_for(2s);
    PauseAndPlay result;
    result.paused_at = recording.mark();
    player_app.on_toggle();
    run_loop_for(2s);
    result.played_at = recording.mark();
    player_app.on_toggle();
    run_loop_for(1500ms);
    recording.stop();
    player_app.engine().call([](corvell::Player& engine) { engine.stop(); });
    result.heard = corvell::test::read_samples(raw);
    // The first half second of silence after Pause. The sound of Play may come before the
    // recording reached the frame marked at Play, when the server slots a new stream in at once.
    result.pause =
        corvell::test::silence_after(result.heard, result.paused_at, corvell::test::RATE / 2);
    return result;
}

// Pause, then Play 2 s later, on a track of noise that tells where it is: prints the time from
// Pause to the last sound heard and from Play to the first, read off the null sink's monitor,
// and where the music went on against where it stopped, read off the pipe sink (negative:
// sound heard before is heard again; positive: some is skipped).
void pause_and_resume(corvell::PlayerApp& player_app, const fs::path& dir) {
    const fs::path folder = dir / "noise";
    fs::create_directories(folder);
    constexpr double seconds = 30;
    // FLAC: lossless, and every decoder of it seeks to the exact frame.
    corvell::test::write_noise(dir / "noise.wav", seconds);
    const pid_t encoder =
        spawn({"sox", (dir / "noise.wav").string(), (folder / "noise.flac").string()});
    waitpid(encoder, nullptr, 0);

    const auto timed = pause_and_play(player_app, folder, dir / "pause.raw", Recording::monitor());
    std::printf("pause    %.0f ms from Pause to the last sound heard\n",
                frames_to_ms(static_cast<double>(timed.pause.begin) -
                             static_cast<double>(timed.paused_at)));
    std::printf(
        "resume   %.0f ms from Play to the first sound heard\n",
        frames_to_ms(static_cast<double>(timed.pause.end) - static_cast<double>(timed.played_at)));

    set_default_sink("listened");
    const auto placed =
        pause_and_play(player_app, folder, dir / "placed.raw", Recording::pipe(dir));
    set_default_sink("shop");
    const std::size_t last = placed.pause.begin;
    const std::size_t first = placed.pause.end;
    if (last < 1024 || first + 1024 > placed.heard.size() / 2) {
        std::printf("resume-position not measured: too little sound around the pause\n");
        return;
    }
    const auto track =
        corvell::test::noise_samples(static_cast<std::uint32_t>(corvell::test::RATE * seconds));
    const std::size_t within = static_cast<std::size_t>(corvell::test::RATE) * 10;
    const std::size_t stopped =
        corvell::test::locate(placed.heard, last - 1024, track, within) + 1024;
    const std::size_t went_on = corvell::test::locate(placed.heard, first, track, within);
    std::printf("resume-position %+.0f ms from the last sound heard before Pause\n",
                frames_to_ms(static_cast<double>(went_on) - static_cast<double>(stopped)));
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

// A PulseAudio server of the bench's own with the null sink "shop", which the program's
// PULSE_SERVER names.
pid_t start_server(const fs::path& dir) {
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
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    const auto seconds = std::chrono::seconds(argc > 1 ? std::max(5, std::atoi(argv[1])) : 60);
    const bool sdl_output = argc > 2 && std::string(argv[2]) == "sdl";
    std::string pattern = (fs::temp_directory_path() / "corvell-sound-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    // A server of the caller's (PipeWire's, bench/pipewire_bench.sh) when its process is given.
    const bool own_server = argc <= 3;
    const pid_t server = own_server ? start_server(dir) : std::atoi(argv[3]);
    if (sdl_output) {
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    } else {
        unsetenv("SDL_AUDIODRIVER");
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::create_directories(dir / "mp3");
    const pid_t encoder = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=300", "-ac", "2", "-b:a", "192k",
                                 (dir / "mp3" / "five-minutes.mp3").string()});
    waitpid(encoder, nullptr, 0);
    fs::create_directories(dir / "tones");
    for (int i = 0; i < 15; ++i) {
        corvell::test::write_tone(dir / "tones" / ("tone" + std::to_string(10 + i) + ".wav"),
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

        player_app.on_toggle();  // paused: the device closes once the server played its part
        run_loop_for(2s);
        measure("paused", server, std::min(seconds, std::chrono::seconds(20)));

        // The pipe sink is added only now, so that it costs the server nothing above.
        waitpid(spawn({"pactl", "load-module", "module-pipe-sink", "sink_name=listened",
                       "file=" + (dir / "listened.pipe").string(), "format=s16le", "rate=44100",
                       "channels=2", "use_system_clock_for_timing=yes"}),
                nullptr, 0);
        pause_and_resume(player_app, dir);

        // The recording starts in silence, with the first tone.
        player_app.engine().call([](corvell::Player& engine) {
            engine.stop();
            engine.repeat = "off";
        });
        const fs::path raw = dir / "monitor.raw";
        Recording recording(raw, Recording::monitor());
        player_app.load_folder(QString::fromStdString((dir / "tones").string()), true);
        while (player_app.folder_pending()) {  // read off the UI thread
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        player_app.engine().call([](corvell::Player&) {});  // ... and playing
        QApplication::processEvents();
        QEventLoop until_silent;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (!player_app.player.playing) {
                until_silent.quit();
            }
        });
        check.start(200);
        until_silent.exec();
        run_loop_for(1s);
        recording.stop();
        auto runs = corvell::test::gaps(raw);
        std::sort(runs.begin(), runs.end());
        if (runs.empty()) {
            std::printf("gaps     none found\n");
        } else {
            std::printf("gaps     %zu between 15 tracks: median %.1f ms, max %.1f ms\n",
                        runs.size(), runs[runs.size() / 2], runs.back());
        }
        // With no gap between them, the tones sound as one run, from the first one's first
        // frame to the last one's last: what that run lacks of their length is missing at the
        // end of the list.
        double tones_ms = 0;
        for (int i = 0; i < 15; ++i) {
            tones_ms += 1000.0 * (1.0 + 0.137 * (i % 7));
        }
        std::printf("list-end %.0f ms of the tones missing\n",
                    tones_ms - corvell::test::sound_span_ms(raw));
        player_app.engine().stop();
    }
    if (own_server) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    fs::remove_all(dir);
    return 0;
}
