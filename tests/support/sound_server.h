#pragma once

// A PulseAudio server of a test's own, on a socket in a temporary folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "environment.h"
#include "processes.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvell::test {

// A PulseAudio server of the test's own with one null sink, on a socket in a temporary
// folder: a sound device that a test can take away and bring back.
class SoundServer {
public:
    // The first sink is the default one, which the player opens. Null sinks, unless
    // `listened`: then one sink that writes what it plays into a pipe for `Recording`.
    explicit SoundServer(const std::vector<std::string>& sinks = {"shop"}, bool listened = false) {
        std::ofstream script(_dir.path() / "default.pa");
        for (const auto& sink : sinks) {
            script << "load-module module-null-sink sink_name=" << sink << "\n";
        }
        // Unlike a null sink's monitor, it never takes back what it gave: a sink that rewinds
        // to slot a new stream in at once plays it from its first frame on a loudspeaker, but
        // its monitor loses the frames it had already delivered.
        if (listened) {
            script << "load-module module-pipe-sink sink_name=listened file=" << pipe().string()
                   << " format=s16le rate=44100 channels=2 use_system_clock_for_timing=yes\n"
                   << "set-default-sink listened\n";
        }
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << socket().string() << "\n";
    }
    ~SoundServer() { stop(); }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    static bool available() { return std::system("command -v pulseaudio >/dev/null") == 0; }

    // Where a client finds the server (PULSE_SERVER).
    std::string address() const { return "unix:" + socket().string(); }

    bool start() {
        const std::string home = _dir.path().string();
        const std::vector<std::string> args = {"/usr/bin/env",
                                               "HOME=" + home,
                                               "XDG_RUNTIME_DIR=" + home,
                                               "PULSE_RUNTIME_PATH=" + home,
                                               "pulseaudio",
                                               "-n",
                                               "-F",
                                               (_dir.path() / "default.pa").string(),
                                               "--daemonize=no",
                                               "--exit-idle-time=-1",
                                               "--use-pid-file=no",
                                               "--log-target=stderr",
                                               "--log-level=0"};
        _pid = spawn(args, -1, true);
        const bool spawned = _pid > 0;
        return spawned && wait_for([&] { return std::filesystem::exists(socket()); },
                                   std::chrono::seconds(10));
    }

    void stop() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
            _pid = 0;
            std::error_code ignored;
            std::filesystem::remove(socket(), ignored);
        }
    }

    // A server that stops answering, as a stuck one does, and one that answers again.
    void freeze() const { kill(_pid, SIGSTOP); }
    void thaw() const { kill(_pid, SIGCONT); }

    // Whether a client plays into it.
    bool has_client_stream() const {
        return std::system(
                   ("pactl -s " + address() + " list short sink-inputs | grep -q .").c_str()) == 0;
    }

    // Takes a sink away, as when a speaker is switched off or a monitor sleeps.
    bool unload_sink(const std::string& sink) const {
        const std::string pactl = "pactl -s " + address();
        std::FILE* modules = popen((pactl + " list short modules").c_str(), "r");
        if (modules == nullptr) {
            return false;
        }
        std::string index;
        char line[512];
        while (std::fgets(line, sizeof line, modules) != nullptr) {
            const std::string text = line;
            if (text.find("sink_name=" + sink) != std::string::npos) {
                index = text.substr(0, text.find('\t'));
            }
        }
        pclose(modules);
        return !index.empty() && std::system((pactl + " unload-module " + index).c_str()) == 0;
    }

    // Records what the `listened` sink plays into `raw` (16-bit stereo at 44.1 kHz), in real
    // time, silence included.
    class Recording {
    public:
        Recording(const SoundServer& server, const std::filesystem::path& raw) {
            const int output = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            _recorder = spawn({"/bin/cat", server.pipe().string()}, output, true);
            ::close(output);
            _started = wait_for([&] {
                std::error_code ignored;
                return std::filesystem::file_size(raw, ignored) > 0;
            });
        }
        ~Recording() { stop(); }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

        bool started() const { return _started; }

        void stop() {
            if (_recorder > 0) {
                kill(_recorder, SIGTERM);
                waitpid(_recorder, nullptr, 0);
                _recorder = 0;
            }
        }

    private:
        pid_t _recorder = 0;
        bool _started = false;
    };

private:
    std::filesystem::path socket() const { return _dir.path() / "native"; }
    std::filesystem::path pipe() const { return _dir.path() / "listened.pipe"; }

    TempDir _dir;
    pid_t _pid = 0;
};

// Which output the program plays to a PulseAudio server through: "own" (its own stream, as
// when no driver is named) or "sdl" (SDL's pulseaudio driver, as when a user names it).
inline void use_output(const std::string& output) {
    if (output == "sdl") {
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    } else {
        unsetenv("SDL_AUDIODRIVER");
    }
}

// Starts `server` and points the program's output at it through `output`, as use_output.
inline bool play_through(SoundServer& server, const std::string& output) {
    if (!server.start()) {
        return false;
    }
    use_output(output);
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    return true;
}

}  // namespace corvell::test
