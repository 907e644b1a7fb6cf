#pragma once

// Helpers shared by the core tests: a temporary folder and a capture of log records. The suites
// that also run under Wine build this on Windows too; what starts processes or makes named
// pipes is POSIX-only.

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging.h"

#ifdef _WIN32
// The tests set their environment as on POSIX. _putenv_s changes the process's environment
// too, where SDL reads it; an empty value removes the variable.
inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && std::getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif

namespace corvell::test {

#ifdef _WIN32
// A new folder under the system's temporary folder, with a random name.
inline std::filesystem::path make_temp_folder() {
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937 random(seed());
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "corvell-test-";
        for (int n = 0; n < 6; ++n) {
            name += letters[random() % (sizeof letters - 1)];
        }
        const fs::path folder = fs::temp_directory_path() / name;
        std::error_code ec;
        if (fs::create_directory(folder, ec)) {
            return folder;
        }
    }
    throw std::runtime_error("could not make a temporary folder");
}
#else
inline std::filesystem::path make_temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvell-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}
#endif

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() : path_(make_temp_folder()) {}
    // Folders a test locked are opened again first, so that all of it goes.
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        const auto unlock = [&](const fs::path& folder) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        };
        unlock(path_);
        for (auto entry = fs::recursive_directory_iterator(path_, ignored);
             entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
            if (!entry->is_symlink(ignored) && entry->is_directory(ignored)) {
                unlock(entry->path());
            }
        }
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to the relative path `name`, creating folders on the way.
    std::filesystem::path write(const std::filesystem::path& name,
                                std::string_view content = {}) const {
        const auto file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

// Collects every record written on any channel while it lives, as "channel level message",
// each ending in a line feed (spdlog ends them in CR LF on Windows).
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%n %l %v", spdlog::pattern_time_type::local, "\n"));
        log_sinks()->add_sink(sink_);
    }
    ~LogCapture() { log_sinks()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return stream_.str(); }

    // How many records contain `needle`.
    int count(std::string_view needle) const {
        std::istringstream lines(stream_.str());
        int found = 0;
        for (std::string line; std::getline(lines, line);) {
            found += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return found;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Silence as 8-bit mono PCM at 8 kHz: a track that outlasts any test.
inline void write_silent_wav(const std::filesystem::path& path, int seconds) {
    const std::uint32_t samples = 8000u * static_cast<std::uint32_t>(seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + samples);
    out << "WAVEfmt ";
    u32(16);
    u16(1);     // PCM
    u16(1);     // mono
    u32(8000);  // sample rate
    u32(8000);  // byte rate
    u16(1);     // block align
    u16(8);     // bits per sample
    out << "data";
    u32(samples);
    out << std::string(samples, '\x80');
}

#ifndef _WIN32
// The null-ended array of pointers into `args` that exec takes; `args` must outlive it.
inline std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Starts `args` as a child process, not waited for, and answers its process id (0 when it could
// not start). Its standard output goes to `output` when that is given; `quiet` sends its
// standard error to /dev/null.
inline pid_t spawn(const std::vector<std::string>& args, int output = -1, bool quiet = false) {
    std::vector<std::string> copies = args;
    std::vector<char*> argv = argv_of(copies);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    }
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Every process started from now on also loads `library` first (a library with no sanitizer:
// AddressSanitizer is told not to insist on coming first).
inline void preload(const char* library) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           ((asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(),
           1);
    const char* preloaded = std::getenv("LD_PRELOAD");
    setenv(
        "LD_PRELOAD",
        (std::string(library) + (preloaded != nullptr ? std::string(" ") + preloaded : "")).c_str(),
        1);
}

// The processes whose program lies at `program` or beside it under a longer name (an update's
// "<program>.new", "<program>.old"), replaced since or not, from /proc.
inline std::vector<pid_t> processes_of(const std::filesystem::path& program) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code unreadable;
        const std::string running =
            std::filesystem::read_symlink(entry.path() / "exe", unreadable).string();
        if (!unreadable && running.starts_with(program.string())) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

// The parent of process `id`, from /proc; 0 once it has gone.
inline pid_t parent_of(pid_t id) {
    std::ifstream file("/proc/" + std::to_string(id) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const auto name_end = stat.rfind(')');  // the name is in parentheses, spaces and all
    std::istringstream fields(name_end == std::string::npos ? "" : stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// Of `running`, one whose parent is among them too: a player under its watchdog.
inline std::optional<pid_t> child_among(const std::vector<pid_t>& running) {
    for (const pid_t id : running) {
        if (std::find(running.begin(), running.end(), parent_of(id)) != running.end()) {
            return id;
        }
    }
    return std::nullopt;
}

// What a finished process left: its exit status (-1 when a signal ended it or it could not
// start) and all it wrote on its standard output and error, interleaved.
struct Finished {
    int status = -1;
    std::string output;
};

// Runs `args` (no shell) to its end.
inline Finished run(const std::vector<std::string>& args) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<std::string> copies = args;
    std::vector<char*> argv = argv_of(copies);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    Finished finished;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0) {
            finished.output.append(buffer, static_cast<std::size_t>(count));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(pipe_ends[0]);
    int status = 0;
    if (started && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        finished.status = WEXITSTATUS(status);
    }
    return finished;
}
#endif

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Whether the disk audio driver's `output` holds sound written after `since`: each start of the
// device writes the file afresh, so nothing older counts.
inline bool sound_since(const std::filesystem::path& output,
                        std::filesystem::file_time_type since) {
    std::error_code ec;
    if (std::filesystem::last_write_time(output, ec) <= since || ec) {
        return false;
    }
    const std::string raw = read_file(output);
    const std::size_t tail = std::min<std::size_t>(raw.size(), 65536);
    return raw.substr(raw.size() - tail).find_first_not_of('\0') != std::string::npos;
}

// A WAV whose format chunk says 0 channels: older SDL2_mixer releases divide by zero on it
// (SIGFPE); the shipped decoders refuse it, and tests/app/zero_channel_crash.cpp crashes on it.
inline std::string zero_channel_wav() {
    std::string wav(
        "RIFF\x24\x02\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x00\x00"
        "\x40\x1f\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00"
        "data\x00\x02\x00\x00",
        44);
    return wav + std::string(512, '\x01');
}

// Waits, looking every 20 ms, until `condition` holds; false after `limit`.
template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

#ifndef _WIN32
// Swaps `path` between a regular file holding `content` and a named pipe without a writer, as
// fast as it can, while `read` runs again and again on the calling thread for `span`. Answers
// whether every `read` came back; one that blocked on a pipe is freed by opening the pipe for
// writing.
inline bool reads_never_block(const std::filesystem::path& path, const std::string& content,
                              const std::function<void()>& read, std::chrono::milliseconds span) {
    namespace fs = std::filesystem;
    using clock = std::chrono::steady_clock;
    const fs::path pipes = path.parent_path() / ".pipes";
    fs::create_directories(pipes);
    constexpr int kPipes = 4;
    for (int n = 0; n < kPipes; ++n) {
        mkfifo((pipes / std::to_string(n)).c_str(), 0600);
    }
    const std::string swap = path.string() + ".swap";
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int n = 0; !done; ++n) {
            ::link((pipes / std::to_string(n % kPipes)).c_str(), swap.c_str());
            ::rename(swap.c_str(), path.c_str());
            std::ofstream(swap, std::ios::binary) << content;
            ::rename(swap.c_str(), path.c_str());
        }
    });
    std::atomic<int> rounds{0};
    std::atomic<bool> blocked{false};
    std::thread watchdog([&] {
        int seen = -1;
        for (auto progress = clock::now(); !done;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            if (rounds != seen) {
                seen = rounds;
                progress = clock::now();
            } else if (clock::now() - progress > std::chrono::seconds(3)) {
                blocked = true;
                for (int n = 0; n < kPipes; ++n) {  // frees a read stuck in a pipe
                    const int fd =
                        ::open((pipes / std::to_string(n)).c_str(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        }
    });
    for (const auto until = clock::now() + span; clock::now() < until && !blocked; ++rounds) {
        read();
    }
    done = true;
    swapper.join();
    watchdog.join();
    fs::remove_all(pipes);
    return !blocked;
}
#endif

}  // namespace corvell::test
