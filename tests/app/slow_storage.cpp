// Preloaded into the program under test: the file system under CORVELL_SLOW_UNDER answers as a
// network share does. Each look at it (stat, open, a folder's next entry, a read of a file
// opened there) takes CORVELL_SLOW_US microseconds; and while the file CORVELL_STALL_FLAG
// exists, every such call waits until it is gone, as a share that went away does (and the first
// that waits makes "<flag>.waited"). While the file
// CORVELL_STALL_LISTING_FLAG exists, only the listing of its folders waits: a share whose folder
// of thousands takes far longer to list than a track to open.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

namespace {

template <class Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool under_share(const char* path) {
    const char* share = getenv("CORVELL_SLOW_UNDER");
    return path != nullptr && share != nullptr && *share != '\0' &&
           strncmp(path, share, strlen(share)) == 0;
}

// The descriptors of files opened on the share.
std::mutex g_lock;
std::set<int>& share_fds() {
    static std::set<int> fds;
    return fds;
}

bool on_share(int fd) {
    const std::lock_guard guard(g_lock);
    return share_fds().count(fd) != 0;
}

// However the folder was opened (opendir, or openat and fdopendir): where its descriptor leads.
bool on_share(DIR* dir) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    target[length] = '\0';
    return under_share(target);
}

// Waits while the file named by the variable `flag` exists; a caller that waits makes
// "<flag>.waited" first, for a test to know that the program is held up.
void wait_while_flagged(const char* flag) {
    const char* path = getenv(flag);
    static const auto real_access = real<int (*)(const char*, int)>("access");
    static const auto real_open = real<int (*)(const char*, int, ...)>("open");
    if (path == nullptr || real_access(path, F_OK) != 0) {
        return;
    }
    char waited[4096];
    snprintf(waited, sizeof waited, "%s.waited", path);
    const int made = real_open(waited, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) {
        close(made);
    }
    while (real_access(path, F_OK) == 0) {
        usleep(50'000);
    }
}

// The share's answer time; and no answer at all while it is away. The caller's errno stays.
void answer_slowly(bool listing = false) {
    const int saved_errno = errno;
    wait_while_flagged("CORVELL_STALL_FLAG");
    if (listing) {
        wait_while_flagged("CORVELL_STALL_LISTING_FLAG");
    }
    const char* us = getenv("CORVELL_SLOW_US");
    if (us != nullptr) {
        usleep(static_cast<useconds_t>(atoi(us)));
    }
    errno = saved_errno;
}

int remember(int fd, const char* path) {
    if (fd >= 0 && under_share(path)) {
        const std::lock_guard guard(g_lock);
        share_fds().insert(fd);
    }
    return fd;
}

// open and open64 alike: the mode is there only when a file may be made.
template <const char* NAME>
int open_slowly(const char* path, int flags, va_list arguments) {
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(arguments, mode_t) : 0;
    if (under_share(path)) {
        answer_slowly();
    }
    return remember(real<int (*)(const char*, int, ...)>(NAME)(path, flags, mode), path);
}

constexpr char OPEN[] = "open";
constexpr char OPEN64[] = "open64";

}  // namespace

extern "C" {

int stat(const char* path, struct stat* info) {
    if (under_share(path)) {
        answer_slowly();
    }
    return real<int (*)(const char*, struct stat*)>("stat")(path, info);
}

int lstat(const char* path, struct stat* info) {
    if (under_share(path)) {
        answer_slowly();
    }
    return real<int (*)(const char*, struct stat*)>("lstat")(path, info);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_slowly<OPEN>(path, flags, arguments);
    va_end(arguments);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_slowly<OPEN64>(path, flags, arguments);
    va_end(arguments);
    return fd;
}

int close(int fd) {
    {
        const std::lock_guard guard(g_lock);
        share_fds().erase(fd);
    }
    return real<int (*)(int)>("close")(fd);
}

struct dirent64* readdir64(DIR* dir) {
    if (on_share(dir)) {
        answer_slowly(true);
    }
    return real<struct dirent64* (*)(DIR*)>("readdir64")(dir);
}

struct dirent* readdir(DIR* dir) {
    if (on_share(dir)) {
        answer_slowly(true);
    }
    return real<struct dirent* (*)(DIR*)>("readdir")(dir);
}

ssize_t read(int fd, void* into, size_t size) {
    if (on_share(fd)) {
        answer_slowly();
    }
    return real<ssize_t (*)(int, void*, size_t)>("read")(fd, into, size);
}

size_t fread(void* into, size_t size, size_t count, FILE* stream) {
    if (on_share(fileno(stream))) {
        answer_slowly();
    }
    return real<size_t (*)(void*, size_t, size_t, FILE*)>("fread")(into, size, count, stream);
}

}  // extern "C"
