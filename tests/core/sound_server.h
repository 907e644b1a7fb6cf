#pragma once

// A PulseAudio server of a test's own, on a socket in a temporary folder.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvell::test {

// A PulseAudio server of the test's own with one null sink, on a socket in a temporary
// folder: a sound device that a test can take away and bring back.
class SoundServer {
public:
    // The first sink is the default one, which the player opens.
    explicit SoundServer(const std::vector<std::string>& sinks = {"shop"}) {
        std::ofstream script(dir_.path() / "default.pa");
        for (const auto& sink : sinks) {
            script << "load-module module-null-sink sink_name=" << sink << "\n";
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
        const std::string home = dir_.path().string();
        const std::vector<std::string> args = {"/usr/bin/env",
                                               "HOME=" + home,
                                               "XDG_RUNTIME_DIR=" + home,
                                               "PULSE_RUNTIME_PATH=" + home,
                                               "pulseaudio",
                                               "-n",
                                               "-F",
                                               (dir_.path() / "default.pa").string(),
                                               "--daemonize=no",
                                               "--exit-idle-time=-1",
                                               "--use-pid-file=no",
                                               "--log-target=stderr",
                                               "--log-level=0"};
        pid_ = spawn(args, -1, true);
        const bool spawned = pid_ > 0;
        return spawned && wait_for([&] { return std::filesystem::exists(socket()); },
                                   std::chrono::seconds(10));
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
            std::error_code ignored;
            std::filesystem::remove(socket(), ignored);
        }
    }

    // A server that stops answering, as a stuck one does, and one that answers again.
    void freeze() const { kill(pid_, SIGSTOP); }
    void thaw() const { kill(pid_, SIGCONT); }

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

private:
    std::filesystem::path socket() const { return dir_.path() / "native"; }

    TempDir dir_;
    pid_t pid_ = 0;
};

}  // namespace corvell::test
