#include "single_instance.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#endif

#include "logging.h"

namespace corvell::single_instance {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("single_instance");
    return *logger;
}

enum class Lock {
    taken,           // this process holds it now
    held_elsewhere,  // another running copy holds it
    unusable,        // no lock can be used here: the program runs anyway
};

#ifdef _WIN32
// Held until the process ends (or an update's hand-over); its existence is the lock.
HANDLE _handle = nullptr;

Lock _acquire_windows() {
    const std::wstring name = L"Local\\" + std::wstring(NAME.begin(), NAME.end());
    const HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
    if (handle == nullptr) {
        log().debug("Could not create the single-instance lock; continuing anyway.");
        return Lock::unusable;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return Lock::held_elsewhere;
    }
    _handle = handle;
    return Lock::taken;
}
#elif defined(__linux__)
// The open lock file, held until the process ends (or an update's hand-over).
int _handle = -1;

std::filesystem::path cache_folder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : "";
    }
    return std::filesystem::path(home) / ".cache";
}

Lock _acquire_posix() {
    const std::filesystem::path folder = cache_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return Lock::unusable;
    }
    const std::filesystem::path file = folder / (std::string(NAME) + ".lock");
    // Non-blocking open: a named pipe in the lock's place must not hang the start.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        return Lock::unusable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool elsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return elsewhere ? Lock::held_elsewhere : Lock::unusable;
    }
    _handle = fd;
    return Lock::taken;
}
#endif

Lock try_lock() {
#ifdef _WIN32
    return _acquire_windows();
#elif defined(__linux__)
    return _acquire_posix();
#else
    return Lock::unusable;  // no lock on other systems
#endif
}

// True once, for a new version started by an update. The mark is removed, so that programs
// this one starts do not inherit it.
bool handed_over() {
    const char* from = std::getenv(HANDOVER_VARIABLE);
    const bool marked = from != nullptr && *from != '\0';
#ifdef _WIN32
    _putenv_s(HANDOVER_VARIABLE, "");
#else
    unsetenv(HANDOVER_VARIABLE);
#endif
    return marked;
}

}  // namespace

void release() {
#ifdef _WIN32
    if (_handle != nullptr) {
        CloseHandle(_handle);
        _handle = nullptr;
    }
#elif defined(__linux__)
    if (_handle >= 0) {
        ::close(_handle);
        _handle = -1;
    }
#endif
}

bool take_back(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (try_lock() == Lock::held_elsewhere) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool acquire() {
    const bool waiting = handed_over();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(HANDOVER_WAIT_SECONDS);
    for (;;) {
        if (try_lock() != Lock::held_elsewhere) {
            return true;
        }
        if (!waiting) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log().warn("The previous version did not end within {} seconds; not starting.",
                       HANDOVER_WAIT_SECONDS);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace corvell::single_instance
