#pragma once

// What the Windows check programs share: each check prints "ok" or "FAILED" and a failure is
// counted for the exit status.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace corvell::wine_check {

inline int failures = 0;

inline void check(bool holds, const char* what) {
    std::printf("%s: %s\n", holds ? "ok" : "FAILED", what);
    std::fflush(stdout);
    failures += holds ? 0 : 1;
}

// The program's exit status: 0 when every check held.
inline int status() {
    return failures == 0 ? 0 : 1;
}

inline std::string read(const std::filesystem::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Polls `done` every millisecond; false once `limit` has passed.
template <typename Done>
bool wait_for(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvell::wine_check
