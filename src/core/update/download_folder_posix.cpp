#include "download_folder.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvell {

namespace fs = std::filesystem;

// An flock on the folder.
std::intptr_t open_holding(const fs::path& folder) {
    // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to a program this process
    // starts.
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0 || ::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        // Saved before the close below, which could change errno.
        const std::error_code failure(errno, std::generic_category());
        if (handle >= 0) {
            ::close(handle);
        }
        throw fs::filesystem_error("could not hold the download folder", folder, failure);
    }
    return handle;
}

void close_holding(std::intptr_t handle) {
    ::close(static_cast<int>(handle));
}

fs::path create_private_folder() {
    std::string pattern =
        (fs::temp_directory_path() / (std::string(DOWNLOAD_PREFIX) + "XXXXXX")).string();
    // mkdtemp replaces the X's in `pattern` itself, so the string returned below is the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
        throw fs::filesystem_error("could not create the download folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

std::FILE* create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
    }
    return file;
}

bool owned_by_me(const fs::path& entry) {
    struct stat info {};
    // lstat looks at a symbolic link itself, not at the owner of its target.
    return ::lstat(entry.c_str(), &info) == 0 && info.st_uid == ::getuid();
}

bool remove_unless_held(const fs::path& entry) {
    const int folder = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // An entry that does not open as a folder, such as a plain file, has no lock to ask for and
    // goes straight to removal. A lock gained here is kept until the removal is over.
    if (folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        ::close(folder);
        return false;  // another copy downloads into it
    }
    std::error_code failed;
    fs::remove_all(entry, failed);  // never follows a symbolic link
    if (folder >= 0) {
        ::close(folder);
    }
    return !failed;
}

}  // namespace corvell
