#pragma once

// A file that turns into a pipe without a writer and back, under a reader (POSIX).

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace corvell::test {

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

}  // namespace corvell::test
#endif
