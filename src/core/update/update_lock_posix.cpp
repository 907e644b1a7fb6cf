#include "update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// An exclusive flock. The file is opened without following a link and without waiting on a
// named pipe planted in its place.
namespace corvell {

NativeHandle open_lock_file(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

bool try_lock_file(NativeHandle file) {
    return ::flock(static_cast<int>(file), LOCK_EX | LOCK_NB) == 0;
}

void close_lock_file(NativeHandle file) {
    ::close(static_cast<int>(file));
}

}  // namespace corvell
