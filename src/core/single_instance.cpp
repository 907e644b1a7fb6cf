#include "single_instance.h"

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "logging.h"
#elif defined(__linux__)
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#endif

namespace corvell::single_instance {

namespace {

#ifdef _WIN32
spdlog::logger& log() {
    static const auto logger = get_logger("single_instance");
    return *logger;
}

// Held, never released, until the process ends; its existence is the lock.
HANDLE _handle = nullptr;

bool _acquire_windows() {
    const std::wstring name = L"Local\\" + std::wstring(NAME.begin(), NAME.end());
    const HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
    if (handle == nullptr) {
        log().debug("Could not create the single-instance lock; continuing anyway.");
        return true;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return false;
    }
    _handle = handle;
    return true;
}
#elif defined(__linux__)
// The open lock file, held until the process ends.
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

bool _acquire_posix() {
    const std::filesystem::path folder = cache_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return true;
    }
    const std::filesystem::path file = folder / (std::string(NAME) + ".lock");
    // Non-blocking open: a named pipe in the lock's place must not hang the start.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held_elsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return !held_elsewhere;
    }
    _handle = fd;
    return true;
}
#endif

}  // namespace

bool acquire() {
#ifdef _WIN32
    return _acquire_windows();
#elif defined(__linux__)
    return _acquire_posix();
#else
    return true;  // no lock on other systems
#endif
}

}  // namespace corvell::single_instance
