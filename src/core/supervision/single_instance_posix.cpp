#include "single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

// The lock is an exclusive flock on a file in the user's cache folder.
namespace corvell::single_instance {

namespace {

// The open lock file, held until the process ends (or an update's hand-over).
int g_lock_file = -1;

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

}  // namespace

Lock try_lock() {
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
    g_lock_file = fd;
    return Lock::taken;
}

void release() {
    if (g_lock_file >= 0) {
        ::close(g_lock_file);
        g_lock_file = -1;
    }
}

}  // namespace corvell::single_instance
