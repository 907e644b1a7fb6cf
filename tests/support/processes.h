#pragma once

// Starting, running and finding processes (POSIX).

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "environment.h"

namespace corvell::test {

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

}  // namespace corvell::test
#endif
